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
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/report/send_outcome.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct SendLaneSettings {
    std::optional<double> expect_rate;  // bytes/s
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    uint64_t lanes = 0;           // not read: every lane gets the real lane count
    uint64_t batch_segments = 0;  // datagrams per offloaded send, 0 = no offload
    bool progress = false;        // the console line, when no observer is given
    bool resume = false;
    std::shared_ptr<ProgressObserver> observer;
    SessionStop stop;  // ends the lanes at once, the receiver told
};

struct SendLanesRun {
    Result<SendOutcome> result;
    std::optional<LaneConn> lane0;  // kept by the caller; the other lanes are closed
};

// `lanes`: at least one connected lane, lane 0 first. The source is not yet started.
SendLanesRun run_send_lanes(std::vector<LaneConn> lanes, ItemSource& source,
                            const SendLaneSettings& settings);

}  // namespace vantoro::engine
