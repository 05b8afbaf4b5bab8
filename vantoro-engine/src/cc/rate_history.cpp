/*
 * Records a rate that holds from its time until the next entry, and answers for the rate at a
 * moment, the maximum and the time-weighted mean over a window. Entries sit in a ring, each with
 * the integral of the rate up to its time, and a binary tree over the ring slots holds maxima.
 * Pushes must come in time order: the searches and the unsigned time differences rely on it.
 */
#include "cc/rate_history.hpp"

#include <algorithm>

namespace vantoro::engine {

namespace {

// Larger of two rates; a value that is not a number yields the other one.
double larger(double a, double b) {
    return b > a || a != a ? b : a;
}

}  // namespace

void RateHistory::push(uint64_t at, double rate) {
    double integral = 0;
    if (count_ > 0) {
        const Entry& last = newest();
        // The previous rate held until now: rate 5 pushed at 100 adds 50 when the next entry comes
        // at 110.
        integral = integral_[slot(count_ - 1)] + last.rate * static_cast<double>(at - last.at);
    }
    if (count_ == kCapacity) {
        head_ = (head_ + 1) & kMask;
        --count_;
    }
    // In a full ring this is the slot just vacated, so set_leaf also removes the old rate from the
    // tree.
    const size_t s = slot(count_);
    entries_[s] = Entry{at, rate};
    integral_[s] = integral;
    ++count_;
    set_leaf(s, rate);
}

size_t RateHistory::count_at_or_before(uint64_t t) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((*this)[mid].at <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

size_t RateHistory::count_before(uint64_t t) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((*this)[mid].at < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

double RateHistory::rate_in_effect(uint64_t t, double fallback) const {
    if (count_ == 0) return fallback;
    size_t n = count_at_or_before(t);
    // A time before the oldest entry gets that entry's rate; the fallback serves only an empty
    // history.
    return n == 0 ? (*this)[0].rate : (*this)[n - 1].rate;
}

double RateHistory::max_since(uint64_t a, uint64_t b, double fallback) const {
    // A rate set before a may still hold at a, so it counts too.
    double m = rate_in_effect(a, fallback);
    if (count_ == 0 || b < a) return m;
    size_t first = count_before(a);
    size_t end = count_at_or_before(b);
    if (first < end) m = larger(m, range_max(first, end - 1));
    return m;
}

std::optional<double> RateHistory::mean_over(uint64_t from, uint64_t to, double fallback) const {
    if (to <= from) return std::nullopt;
    const double span = static_cast<double>(to - from);
    const double start_rate = rate_in_effect(from, fallback);
    size_t first = count_ == 0 ? 0 : count_before(from);
    size_t end = count_ == 0 ? 0 : count_at_or_before(to);
    if (first >= end) return start_rate;
    const Entry& oldest = (*this)[first];
    const Entry& last = (*this)[end - 1];
    double total = start_rate * static_cast<double>(oldest.at - from);
    // For 100 to 200 with rate 4 at the start, 6 from 120 and 2 from 150, the parts are 80 + 180 +
    // 100, and the mean is 3.6. This middle part is the 180.
    total += integral_[slot(end - 1)] - integral_[slot(first)];
    total += last.rate * static_cast<double>(to - last.at);
    return total / span;
}

void RateHistory::set_leaf(size_t s, double rate) {
    size_t p = kCapacity + s;
    // Not-a-number is stored as 0, so it cannot spread through the maxima.
    max_[p] = rate == rate ? rate : 0.0;
    for (p >>= 1; p > 0; p >>= 1) {
        const double m = larger(max_[2 * p], max_[2 * p + 1]);
        if (max_[p] == m) break;  // nothing above changes either
        max_[p] = m;
    }
}

double RateHistory::range_max(size_t first, size_t last) const {
    size_t lo = slot(first), hi = slot(last);
    if (lo <= hi) return tree_max(lo, hi);
    // The range wraps past the end of the ring, so its two stretches are searched separately.
    return larger(tree_max(lo, kMask), tree_max(0, hi));
}

double RateHistory::tree_max(size_t lo, size_t hi) const {
    double m = max_[kCapacity + lo];
    for (size_t l = lo + kCapacity, r = hi + kCapacity + 1; l < r; l >>= 1, r >>= 1) {
        // An odd l is a right child whose parent also covers a slot before the range, so the node
        // is taken alone. An odd r likewise takes the left child just before it.
        if (l & 1) m = larger(m, max_[l++]);
        if (r & 1) m = larger(m, max_[--r]);
    }
    return m;
}

}  // namespace vantoro::engine
