#pragma once
// How a remembered path shapes the options of the next session on it.

#include <cstdint>
#include <string_view>

#include "vantoro/engine/net/path_record.hpp"
#include "vantoro/engine/session/options.hpp"

namespace vantoro::engine {

// What one lane is counted on carrying, bits/s, when a remembered rate asks
// for more lanes.
inline constexpr uint64_t kBitsPerLane = 3'000'000'000;

// The lane count for automatic lanes: kNewPathLanes, or 8 when a fresh remembered rate
// needs more than four lanes of kBitsPerLane each.
uint64_t lanes_for_remembered_path(const PathLookup& lookup);

// A copy of `options` adjusted by the lookup: automatic lanes get a count,
// and a fresh record sets the expected rate and raises the start rate
// (never above the maximum rate).
XferOptions apply_path_lookup(const XferOptions& options, const PathLookup& lookup);

// `apply_path_lookup` with the path's record in the state folder's path
// memory; the options given are not changed.
XferOptions apply_path_memory(std::string_view key, const XferOptions& options);

}  // namespace vantoro::engine
