#pragma once
// The bodies of the threads that move a stream's frames: a writer that seals
// and writes filled data buffers and ends the stream with an end frame, and a
// reader that turns incoming frames into events for a stream stage. Also the
// stream time-outs and the shutdown of a stream transport.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/engine/stream/pace.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// A data frame ready to go: `buffer` holds 16 free bytes, the payload and 16
// free bytes in its first `total` bytes; `offset` is the payload's place in
// the item.
struct FilledFrame {
    std::vector<uint8_t> buffer;
    size_t total = 0;
    uint64_t offset = 0;
};

struct StreamData {
    uint64_t offset = 0;
    std::vector<uint8_t> payload;
};
struct StreamEnd {
    uint64_t value = 0;  // data bytes the stream carried
};
struct StreamFailed {
    Error error;
};

// What a reader thread delivers, in frame order; nothing follows a failure.
struct StreamEvent {
    uint16_t stream = 0;
    std::variant<proto::Msg, StreamData, StreamEnd, StreamFailed> what;
};

// What a writer thread hands back: its half, and the payload bytes it
// carried or the error that ended it.
struct StreamWriterResult {
    StreamHalf half;
    Result<uint64_t> carried;
};

// Writes every filled buffer as a data frame and offers it back on
// `emptied` without waiting (a buffer that does not fit is released). When
// every producer has let go of `filled`, writes the end frame.
StreamWriterResult stream_writer_thread(StreamHalf half, Receiver<FilledFrame> filled,
                                        Sender<std::vector<uint8_t>> emptied);

// Reads frames into events until the stream ends, fails, or nobody takes
// events any more. After its end frame only stream 0 goes on (with control
// messages); on the others the connection closing then is the normal end.
void stream_reader_thread(Sender<StreamEvent> events, StreamHalf half, uint16_t stream_index);
// The same, reading data no faster than `pace` (shared by the session's
// readers) allows; none reads at once.
void paced_stream_reader_thread(Sender<StreamEvent> events, StreamHalf half, uint16_t stream_index,
                                std::shared_ptr<ReadPace> pace);

// Receive and send time-outs of 120 s on every stream socket; errors are
// ignored. Set once an item is accepted.
void set_stream_timeouts(const std::vector<StreamSocketPtr>& sockets);

// Ends a stream transport: drops the halves and shuts every socket down in
// both directions. A socket's descriptor is closed when its last holder lets
// go, so a thread still reading never sees its descriptor reused.
void shutdown_transport(std::vector<StreamHalf> halves, std::vector<StreamSocketPtr> sockets);

}  // namespace vantoro::engine
