#pragma once
// The receiving end of a session carried by sealed TCP streams: one item is
// offered on stream 0, its sink is opened through the item handler, data
// arrives on every stream at once, and the item is checked, reported and
// committed when the sender closes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct StreamStageSettings {
    bool verify = false;  // the finish reads the content back and hashes it
    bool fsync = false;   // the finish flushes the file to disk
    bool notes = false;   // the console lines, when no observer is given
    std::shared_ptr<ProgressObserver> observer{};
    // The time the stage's progress, checkpoints and duration are read on.
    Clock* clock = &process_clock();
    // A live limit in bytes/s (0 = none) on what the streams are read at,
    // and what its waits go through.
    std::shared_ptr<std::atomic<uint64_t>> rate_limit{};
    SocketWaits* waits = &system_waits();
};

// How a receive stage ended.
enum class StageState : uint8_t {
    Verified,     // committed, and the sender confirmed the digests match
    NotVerified,  // committed without a confirmed check
    Failed,
};

struct StageResult {
    Result<uint64_t> streams = 0;  // stream count on success, the error on failure
    uint64_t bytes = 0;            // received + present
    uint64_t failed_after = 0;     // a failed stage: received + present before it failed
    uint64_t present_bytes = 0;    // whole blocks the sink already held
    double seconds = 0;            // from the Accept to the sender's Close
    StageState state = StageState::Failed;
    std::optional<std::string> blake3;  // the received content's digest, hex
};

// Receives one item over `streams` (stream 0 first, at least one). The
// handler is consumed when the offer arrives. Every failure not reported by
// the sender itself is told to it with an Error on stream 0. Closes the
// streams before it returns.
StageResult receive_stream_stage(std::vector<StreamConn> streams,
                                 std::unique_ptr<ItemHandler> handler,
                                 const StreamStageSettings& settings);

}  // namespace vantoro::engine
