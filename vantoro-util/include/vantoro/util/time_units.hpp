#pragma once
// Spans of time in nanoseconds, the unit every clock reading here is kept in.

#include <cstdint>
#include "vantoro/util/time_units.hpp"

namespace vantoro {

inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSec = 1'000 * kMs;

}  // namespace vantoro
