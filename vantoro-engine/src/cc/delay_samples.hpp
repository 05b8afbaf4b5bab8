#pragma once
// One-way delay samples by send time, at most 4,096, with least-squares fits
// of the delay trend over any time window. Each sample also carries running
// sums of its predecessors, so a fit over thousands of samples costs two binary
// searches and a few multiplications instead of a walk over every sample.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantoro::engine {

// Which delay a fit uses: the raw one-way delay of each sample, or the short
// windowed minimum of the one-way delay when the sample was taken.
enum class DelayColumn : uint8_t { Raw = 0, Filtered = 1 };

// A least-squares line through delay samples: the slope in seconds of delay per
// second of time and its standard error.
struct SlopeFit {
    double slope = 0;
    double error = 0;
};

class DelaySamples {
  public:
    static constexpr size_t kCapacity = 4096;

    struct Sample {
        uint64_t at = 0;         // send time of the acknowledged packet, ns
        int64_t owd = 0;         // one-way delay, us (relative)
        int64_t recent_min = 0;  // windowed minimum of the one-way delay, us
    };

    DelaySamples() : samples_(kCapacity), before_(kCapacity) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Sample& operator[](size_t i) const { return samples_[slot(i)]; }
    const Sample& oldest() const { return (*this)[0]; }

    // Appends a sample; when the buffer is full the oldest one leaves.
    void push(uint64_t at, int64_t owd, int64_t recent_min);
    void pop_front();

    // The fit over the samples with a time in [a, b], found by walking from the
    // newest sample and stopping at the first one older than a. Nothing with
    // fewer than 6 samples, when the samples used span less than four fifths
    // of the window, or when the line is degenerate.
    std::optional<SlopeFit> fit(uint64_t a, uint64_t b, DelayColumn column) const;

  private:
    using u128 = unsigned __int128;
    static constexpr size_t kMask = kCapacity - 1;

    // Sums over samples, modulo 2^128: exact for any window, because the sums of
    // a window and their differences fit well within 128 bits.
    struct Sums {
        u128 t = 0, tt = 0;
        u128 y[2] = {0, 0}, yy[2] = {0, 0}, ty[2] = {0, 0};
    };

    size_t slot(size_t i) const { return (head_ + i) & kMask; }
    size_t count_before(uint64_t t) const;
    size_t count_at_or_before(uint64_t t) const;
    static void add(Sums& s, const Sample& x);

    std::vector<Sample> samples_;
    std::vector<Sums> before_;  // sums of every sample pushed before this one
    Sums total_{};
    size_t head_ = 0;
    size_t count_ = 0;
    // Adjacent pairs whose times go backwards; while there are any, fits walk
    // the samples one by one.
    size_t disorder_ = 0;
};

}  // namespace vantoro::engine
