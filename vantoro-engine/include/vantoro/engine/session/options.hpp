#pragma once
// The transfer options of one session. A driver never changes the record it
// was given: it works on a copy, and path memory hands back a changed copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/conn/lane_limit.hpp"
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/data/receive_flags.hpp"
#include "vantoro/engine/progress/observer.hpp"

namespace vantoro::engine {

struct LocalFill;
// Byte ranges another route fills while the lanes receive (defined with the
// receiving lanes).
using RouteShare = LocalFill;

struct XferOptions {
    // Rate the path is expected to carry, bytes/s; absent = unknown.
    std::optional<double> expect_rate;
    // "udp" (lanes only), "tcp" (streams only) or "auto" (lanes, then streams).
    std::string transport = "auto";
    // Congestion control asked for on the TCP streams.
    std::string tcp_cc = "bbr";
    double max_rate = 0;    // bytes/s, split over the lanes
    double min_rate = 0;    // bytes/s
    double start_rate = 0;  // bytes/s
    // Most datagrams per segmentation-offload send.
    uint64_t gso = 0;
    uint64_t streams = 0;  // TCP streams
    uint64_t lanes = 0;    // UDP lanes, at most kMostLanes; 0 lets path memory choose
    // IP packet size of the lanes; 0 lets lane 0's hello probe for it.
    uint64_t mtu = 0;
    // Receive rate limit in bytes/s that the caller may change while the
    // receive runs; shared by every copy of the record.
    std::shared_ptr<std::atomic<uint64_t>> receive_limit;
    // Set by the caller to end a running session at once, the peer told;
    // shared by every copy of the record.
    SessionStop stop;
    bool verify = false;    // read the written file back at the end
    bool fsync = false;     // flush the written file before it is committed
    bool progress = false;  // progress line, done line and notes on standard error
    // Told the session's progress and notes instead of standard error; shared
    // by every copy of the record.
    std::shared_ptr<ProgressObserver> observer;
    bool resume = false;  // continue from what an interrupted transfer left
    // Set only for a download that runs beside HTTPS lanes; shared with them.
    std::shared_ptr<RouteShare> multi_route_share;

    // A receive session's item handler reads only these.
    operator ItemReceiveFlags() const { return {resume, verify}; }
};

// The automatic counts, used when a job names none. Lanes: kNewPathLanes on
// a path with no fresh record, more for one remembered fast
// (lanes_for_remembered_path). TCP streams and HTTPS connections:
// kAutomaticStreams.
inline constexpr uint64_t kNewPathLanes = 4;
inline constexpr uint64_t kAutomaticStreams = 8;

// The TCP streams or HTTPS connections for a lane count asked for: that
// count held to kMostLanes, or kAutomaticStreams for 0 (automatic).
constexpr uint64_t streams_for_lanes(uint64_t asked) {
    return asked == 0 ? kAutomaticStreams : capped_lanes(asked);
}

// An independent copy; the receive limit stays shared with the original.
XferOptions clone_xfer_options(const XferOptions& options);

// What a transfer job asks for, as the worker hands it to the engine.
struct JobTransferSettings {
    std::string_view transport;  // "udp", "tcp", anything else means automatic
    uint64_t max_rate_bits = 0;  // bits/s; 0 = no limit
    uint64_t lanes = 0;          // 0 = automatic; held to kMostLanes
    std::shared_ptr<std::atomic<uint64_t>> receive_limit;
};

// The options the worker runs every transfer with.
XferOptions xfer_options_for_job(const JobTransferSettings& job);

}  // namespace vantoro::engine
