#pragma once
// Constants and small helpers shared by the controller's source files.

#include <cmath>
#include <cstdint>

#include "cc/tarnel.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine::tarnel_detail {

// One megabit per second: the lowest rate a lane starts at.
constexpr double kLowestStartRate = 125'000;
// The lowest rate ever paced.
constexpr double kLowestPacedRate = 62'500;
// Turns payload bytes of full datagrams (1,472) into wire bytes (1,500).
constexpr double kWireFactor = 1500.0 / 1472.0;

inline uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// A delay in microseconds as nanoseconds; negative or not a number gives 0.
inline uint64_t us_to_ns(double us) {
    const double ns = us * 1'000;
    if (!(ns > 0)) return 0;
    if (ns >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(ns);
}

// x limited to [lo, hi]; a value that is not a number gives lo.
inline double clamp_into(double x, double lo, double hi) {
    return std::fmin(std::fmax(x, lo), hi);
}

}  // namespace vantoro::engine::tarnel_detail
