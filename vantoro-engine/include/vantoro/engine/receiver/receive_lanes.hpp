#pragma once
// Receives one item over lanes already connected: builds the shared records,
// runs lane 0 (which runs the item) on the calling thread and every further
// lane on a thread of its own, collects them, and hands lane 0's connection
// back. The receive-side session builds on this; tests and the test server use
// it directly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct ReceiveLanesSettings {
    bool progress = false;  // the console progress line, when no observer is given
    bool verify = false;    // the sink reads the written file back at the end
    bool fsync = false;
    std::shared_ptr<std::atomic<uint64_t>> receive_limit;  // bytes/s, 0 = none
    std::shared_ptr<LocalFill> local_fill;
    std::shared_ptr<ProgressObserver> observer;
    SessionStop stop;  // ends the lanes at once, the sender told
};

// What became of the item.
struct ReceivedItem {
    std::string name;
    bool committed = false;        // the item was moved into place
    std::optional<bool> close_ok;  // the sender's Close, absent when none came
    bool verified = false;         // the sender confirmed the check
    uint64_t bytes = 0;            // bytes the receiver holds
    uint64_t start_bytes = 0;      // bytes already present at the Offer
    double seconds = 0;            // from the Offer to the check's end
    std::optional<std::string> local_hash;
    uint64_t lanes = 0;
    ReceiveLaneTotals totals;  // summed over the lanes
};

struct ReceiveLanesRun {
    Result<ReceivedItem> result;
    std::optional<LaneConn> lane0;
};

ReceiveLanesRun run_receive_lanes(std::vector<LaneConn> lanes, ItemHandler& handler,
                                  const ReceiveLanesSettings& settings);

}  // namespace vantoro::engine
