/*
 * Holds the loops that run on the threads of each stream. A writer turns queued buffers into data
 * frames until the queue closes, then sends an end frame with its byte count. A reader turns
 * incoming frames into events for one shared channel and stops at the first failure, or when
 * nobody receives the events any more. Stream 0 differs from the others: its reader goes on after
 * the end frame, because the closing control messages follow there.
 */
#include "vantoro/engine/stream/stream_threads.hpp"

#include "vantoro/engine/stream/frame.hpp"

namespace vantoro::engine {
namespace {

// Two minutes. It limits a single blocked read or write, not the transfer as a whole.
constexpr uint32_t kTransferTimeoutMs = 120'000;

}  // namespace

StreamWriterResult stream_writer_thread(StreamHalf half, Receiver<FilledFrame> filled,
                                        Sender<std::vector<uint8_t>> emptied) {
    uint64_t carried = 0;
    // The loop ends when the senders are gone and the queue is drained, so frames queued before
    // the close still go out.
    while (auto frame = filled.recv()) {
        // The total covers payload and overhead. The lower bound keeps the subtraction below from
        // wrapping, the upper one keeps first() inside the buffer.
        if (frame->total < kFrameOverhead || frame->total > frame->buffer.size()) {
            return {std::move(half), fail("bad frame buffer")};
        }
        auto written = write_frame(half, static_cast<uint8_t>(FrameType::Data), frame->offset,
                                   std::span(frame->buffer).first(frame->total));
        if (!written) return {std::move(half), std::unexpected(std::move(written).error())};
        // Payload bytes only: two full chunks give 2'096'128, whatever the overhead. The end frame
        // carries this sum, which the receiver adds up over its streams.
        carried += frame->total - kFrameOverhead;
        (void)emptied.try_send(std::move(frame->buffer));
    }
    // An end frame has no payload, so the buffer is just the overhead. It is sent even when this
    // stream carried no data, since the receiver counts end frames to know that every stream is
    // finished.
    std::vector<uint8_t> end(kFrameOverhead, 0);
    auto written = write_frame(half, static_cast<uint8_t>(FrameType::End), carried, end);
    if (!written) return {std::move(half), std::unexpected(std::move(written).error())};
    return {std::move(half), carried};
}

void stream_reader_thread(Sender<StreamEvent> events, StreamHalf half, uint16_t stream_index) {
    paced_stream_reader_thread(std::move(events), std::move(half), stream_index, nullptr);
}

void paced_stream_reader_thread(Sender<StreamEvent> events, StreamHalf half, uint16_t stream_index,
                                std::shared_ptr<ReadPace> pace) {
    bool ended = false;
    // The result is false once the receiving side of the channel is gone, which tells the loop to
    // stop reading.
    auto deliver = [&](auto what) {
        return events.send(StreamEvent{stream_index, std::move(what)});
    };
    for (;;) {
        // A new vector for each frame, because a data event moves it away to the consumer.
        std::vector<uint8_t> payload;
        auto head = stream_read_frame(half, payload, pace.get());
        if (!head) {
            if (ended && stream_index != 0) return;
            deliver(StreamFailed{std::move(head).error()});
            return;
        }
        switch (head->type) {
            case static_cast<uint8_t>(FrameType::Data):
                // The end frame has already stated this stream's total, so data after it would
                // contradict that sum.
                if (ended) {
                    deliver(StreamFailed{Error("unexpected frame type 1")});
                    return;
                }
                if (!deliver(StreamData{head->value, std::move(payload)})) return;
                break;
            case static_cast<uint8_t>(FrameType::End):
                if (ended) {
                    deliver(StreamFailed{Error("unexpected frame type 2")});
                    return;
                }
                if (!deliver(StreamEnd{head->value})) return;
                ended = true;
                // Only stream 0 carries control messages after its end frame.
                if (stream_index != 0) return;
                break;
            case static_cast<uint8_t>(FrameType::Control): {
                const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                            payload.size());
                auto decoded = proto::decode_msg(text);
                if (!decoded) {
                    deliver(StreamFailed{Error("bad control message")});
                    return;
                }
                // A message of an unknown kind decodes to an empty value and is passed over,
                // whereas text that does not decode ends the stream.
                if (*decoded && !deliver(std::move(**decoded))) return;
                break;
            }
            default:
                deliver(StreamFailed{Error("unexpected frame type " + std::to_string(head->type))});
                return;
        }
    }
}

void set_stream_timeouts(const std::vector<StreamSocketPtr>& sockets) {
    for (const auto& s : sockets) {
        if (!s) continue;
        (void)s->set_receive_timeout_ms(kTransferTimeoutMs);
        (void)s->set_send_timeout_ms(kTransferTimeoutMs);
    }
}

void shutdown_transport(std::vector<StreamHalf> halves, std::vector<StreamSocketPtr> sockets) {
    halves.clear();
    for (auto& s : sockets) {
        // Shutting down wakes a thread still blocked on the socket. The descriptor itself is
        // closed later, in the destructor of StreamSocket.
        if (s) s->shutdown_both();
    }
    sockets.clear();
}

}  // namespace vantoro::engine
