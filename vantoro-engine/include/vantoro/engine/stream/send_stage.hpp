#pragma once
// Sending one item over a session's TCP streams: the offer, the chunks
// through one writer thread per stream, and the end-of-file check with the
// receiver.

#include <cstdint>
#include <vector>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/engine/stream/send_result.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct StreamSendSettings {
    double max_rate = 0;                 // bytes/s; 0 or less sends unpaced
    bool verify = false, fsync = false;  // carried for the caller, not read here
    bool progress = false;               // the console lines, when no observer is given
    bool resume = false;                 // asked for in the offer
    std::shared_ptr<ProgressObserver> observer{};
    // The time the stage's progress, pacing and duration are read on.
    Clock* clock = &process_clock();
    // What the pacing waits through.
    SocketWaits* waits = &system_waits();
};

// The parts of every stream, in stream order.
struct SplitStreams {
    std::vector<StreamHalf> readers;
    std::vector<StreamHalf> writers;
    std::vector<StreamSocketPtr> sockets;
};

SplitStreams split_streams(std::vector<StreamConn> streams);

// Sends the (not yet started) source over `n` streams. Control messages go
// on writer 0 and are read from reader 0; the other readers are not used.
// The writers are handed to the writer threads and put back in their order
// once those are joined; an error before that (a thread that cannot start,
// a failed source read, a thread that ended abnormally) leaves `writers`
// empty. Errors that relay the receiver's words are peer errors beginning
// "receiver: ".
Result<StreamSendResult> send_stream_stage(std::vector<StreamHalf>& readers,
                                           std::vector<StreamHalf>& writers,
                                           const std::vector<StreamSocketPtr>& sockets,
                                           ItemSource& source, const StreamSendSettings& settings,
                                           uint64_t n);

}  // namespace vantoro::engine
