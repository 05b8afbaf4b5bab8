#pragma once
// Moves one item to the receiver over lanes the session already connected:
// splits the rates over the lanes, offers the item on lane 0, runs lane 0 on
// the calling thread and every further lane on a thread of its own, gathers
// their counters into one outcome, and hands lane 0's connection back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/protocol_name/session_report.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct SendLaneSettings {
    std::optional<double> expect_rate;  // bytes/s
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    uint64_t lanes = 0;           // not read: every lane gets the real lane count
    uint64_t batch_segments = 0;  // datagrams per offloaded send, 0 = no offload
    bool progress = false;
    bool resume = false;
};

struct SendOutcome {
    std::string name;
    std::optional<std::string> source_hash;
    std::optional<std::string> receiver_hash;
    uint64_t bytes_done = 0;
    double seconds = 0;
    uint64_t lanes = 0;
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t lost = 0;
    uint64_t spurious = 0;
    uint64_t wire_bytes = 0;
    double min_rtt_ms = 0;
    double mean_rtt_ms = 0;
    double rate_sum = 0;
    double bottleneck_sum = 0;
    double behind_s = 0;
    double blocked_s = 0;
    uint64_t nobufs = 0;
    uint64_t cuts = 0;
    uint64_t loss_cuts = 0;
    uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    uint64_t stalls = 0;
    double stall_ms = 0;
    uint64_t resumed_bytes = 0;
    bool finished = false;
    Verified verified = Verified::NotCompared;
};

struct SendLanesRun {
    Result<SendOutcome> result;
    std::optional<LaneConn> lane0;  // kept by the caller; the other lanes are closed
};

// `lanes`: at least one connected lane, lane 0 first. The source is not yet started.
SendLanesRun run_send_lanes(std::vector<LaneConn> lanes, ItemSource& source,
                            const SendLaneSettings& settings);

// Whether an error may be told to the peer: not what the peer itself reported.
bool error_goes_to_peer(const Error& e);

}  // namespace vantoro::engine
