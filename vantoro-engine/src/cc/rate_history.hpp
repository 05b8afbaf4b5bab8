#pragma once
// The paced rates a lane used, newest last: one entry per change of rate (or
// per millisecond while it stays the same), at most 4,096 entries. Besides the
// plain entries it keeps a tree of maxima over them and the running integral
// of the rate, so that the largest rate and the time-weighted mean of any
// stretch of the history come out in logarithmic time: the controller asks
// for them on every acknowledgement.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantoro::engine {

class RateHistory {
  public:
    static constexpr size_t kCapacity = 4096;

    struct Entry {
        uint64_t at = 0;  // ns
        double rate = 0;  // bytes per second
    };

    RateHistory() : entries_(kCapacity), max_(2 * kCapacity), integral_(kCapacity) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Index 0 is the oldest entry.
    const Entry& operator[](size_t i) const { return entries_[slot(i)]; }
    const Entry& newest() const { return (*this)[count_ - 1]; }

    // Appends an entry; when the history is full the oldest one leaves.
    void push(uint64_t at, double rate);

    // The rate of the newest entry at or before t; the oldest entry's rate when
    // every entry is newer; `fallback` when the history is empty.
    double rate_in_effect(uint64_t t, double fallback) const;

    // The largest rate of the entries with a time in [a, b], starting from the
    // rate in effect at a.
    double max_since(uint64_t a, uint64_t b, double fallback) const;

    // The time-weighted mean rate over [from, to]: each entry counts from its
    // time (or `from`) to the next entry's time (or `to`); the stretch before the
    // first entry inside the window counts at the rate in effect at `from`.
    // Nothing when the window is empty.
    std::optional<double> mean_over(uint64_t from, uint64_t to, double fallback) const;

  private:
    static constexpr size_t kMask = kCapacity - 1;
    size_t slot(size_t i) const { return (head_ + i) & kMask; }
    // Number of entries with a time at or before t (times never decrease).
    size_t count_at_or_before(uint64_t t) const;
    // Number of entries with a time before t.
    size_t count_before(uint64_t t) const;
    void set_leaf(size_t slot, double rate);
    double range_max(size_t first, size_t last) const;  // indices, inclusive
    double tree_max(size_t lo, size_t hi) const;        // slots, inclusive

    std::vector<Entry> entries_;
    // An implicit binary tree of maxima over the slots: leaf s sits at
    // kCapacity + s.
    std::vector<double> max_;
    // The integral of the rate from the first entry ever pushed up to each
    // entry's time, in byte-nanoseconds per second. The integral grows without
    // bound, but a window's difference keeps a relative error near 1e-10 even
    // after days, far below anything the controller compares.
    std::vector<double> integral_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace vantoro::engine
