/*
 * Derives the base loss from recent rounds, recomputing the minimum on each push so that evicted
 * rounds stop counting.
 */
#include "cc/round_losses.hpp"

#include <cmath>

namespace vantoro::engine {

double tarnel_loss_upper_bound(double f, uint64_t n) {
    if (n >= 500) return f;
    const double dn = static_cast<double>(n);
    // Taking f as at least 1/n keeps a small loss-free round from claiming zero: 0 of 50 packets
    // gives 2 * sqrt(0.02 / 50) = 0.04.
    return f + 2 * std::sqrt((1 - f) * std::fmax(f, 1 / dn) / dn);
}

void RoundLosses::push(RoundLoss round) {
    rounds_.push_back(round);
    while (rounds_.size() > kKept) rounds_.pop_front();
    double m = 1.0;
    for (size_t i = 0; i < rounds_.size(); ++i) {
        m = std::fmin(m, tarnel_loss_upper_bound(rounds_[i].fraction, rounds_[i].packets));
    }
    base_ = m;
}

}  // namespace vantoro::engine
