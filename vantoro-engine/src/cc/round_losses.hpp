#pragma once
// The loss fractions of the last 20 rounds that carried at least 50 packets,
// and the base loss they imply: the smallest upper confidence bound over them,
// so random loss that the path always has does not count as congestion.

#include <cstddef>
#include <cstdint>

#include "cc/ring.hpp"

namespace vantoro::engine {

struct RoundLoss {
    double fraction = 0;
    uint64_t packets = 0;
};

// Upper bound of the loss of one round (fraction f over n packets): about two
// standard errors above f for small rounds, f itself from 500 packets on.
double tarnel_loss_upper_bound(double fraction, uint64_t packets);

class RoundLosses {
  public:
    static constexpr size_t kKept = 20;

    size_t size() const { return rounds_.size(); }
    bool empty() const { return rounds_.empty(); }
    const RoundLoss& operator[](size_t i) const { return rounds_[i]; }

    // Adds a round, keeping the newest 20.
    void push(RoundLoss round);
    // The smallest upper bound over the rounds (at most 1); 0 without rounds.
    double base() const { return base_; }

  private:
    Ring<RoundLoss> rounds_{24};
    double base_ = 0;
};

}  // namespace vantoro::engine
