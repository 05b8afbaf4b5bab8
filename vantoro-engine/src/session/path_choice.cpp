/*
 * Adjusts session options by what is remembered about the path to a peer. A fresh record sets the
 * expected rate and can raise the start rate. The lane count is chosen here only when the caller
 * left it at zero.
 */
#include "vantoro/engine/session/path_choice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vantoro/engine/net/path_memory.hpp"

namespace vantoro::engine {
namespace {

constexpr double kMostLanesAsked = 1024;
constexpr uint64_t kMostRememberedLanes = 8;
constexpr double kStartShare = 0.75;

}  // namespace

uint64_t lanes_for_remembered_path(const PathLookup& lookup) {
    if (!lookup.fresh || !std::isfinite(lookup.rate) || !(lookup.rate > 0)) return kNewPathLanes;
    // The cap comes before the cast, since converting a double beyond the range of uint64_t is
    // undefined.
    const double needed =
        std::min(std::ceil(lookup.rate * 8.0 / static_cast<double>(kBitsPerLane)), kMostLanesAsked);
    const uint64_t n = static_cast<uint64_t>(needed);
    if (n < 2) return kNewPathLanes;
    // A need of 3 lanes rounds up to 4, and 9 rounds up to 16 and is cut to 8; a need of 2 stays
    // at 2 and takes the new-path count instead.
    const uint64_t p = std::bit_ceil(n);
    return p > 3 ? std::min(p, kMostRememberedLanes) : kNewPathLanes;
}

XferOptions apply_path_lookup(const XferOptions& options, const PathLookup& lookup) {
    XferOptions out = clone_xfer_options(options);
    if (out.lanes == 0) out.lanes = lanes_for_remembered_path(lookup);
    if (lookup.fresh) {
        out.expect_rate = std::min(out.max_rate, lookup.rate);
        // A remembered 10,000,000 lifts a start of 2,500,000 to 7,500,000, if max_rate allows it;
        // a slow record never lowers the start.
        out.start_rate =
            std::min(out.max_rate, std::max(out.start_rate, kStartShare * lookup.rate));
    }
    return out;
}

XferOptions apply_path_memory(std::string_view key, const XferOptions& options) {
    return apply_path_lookup(options, lookup_path_record(key));
}

}  // namespace vantoro::engine
