#pragma once
// The most lanes one session opens. The hello carries at most this many lane
// ids, and every lane count a user or a saved server asks for is held to it.

#include <algorithm>
#include <cstdint>

namespace vantoro::engine {

inline constexpr uint64_t kMostLanes = 16;

// A lane count as asked for, held to kMostLanes; 0 (automatic) stays 0.
constexpr uint64_t capped_lanes(uint64_t asked) {
    return std::min(asked, kMostLanes);
}

}  // namespace vantoro::engine
