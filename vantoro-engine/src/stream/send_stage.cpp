/*
 * Runs the sending side of a stream transfer from offer to result. The calling thread makes the
 * offer on stream 0, reads the item chunk by chunk and queues filled frames. One writer thread per
 * stream takes frames from that shared queue and hands emptied buffers back for reuse. Closing the
 * queue makes the writers send their end frames; they are then joined, and their halves return to
 * the caller's vector. The end-of-file check comes last, because it needs stream 0's half back and
 * the byte counts of the writers.
 */
#include "vantoro/engine/stream/send_stage.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "data/item_offer.hpp"
#include "debug.hpp"
#include "stream/msg_text.hpp"
#include "stream/send_check.hpp"
#include "stream/send_chunks.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/pace.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {
namespace {

namespace msg = proto::msg;

// The source reads ahead in blocks of the lanes' datagram size; its chunks
// (736 blocks) then line up with the stream chunks.
constexpr uint64_t kSourceBlock = 1'424;
// Short enough to lose little time when the source is only just behind, while still giving up the
// processor between polls.
constexpr auto kSourceNotReadyWait = std::chrono::microseconds(200);

// The receiver's answer to the offer.
Result<msg::Accept> await_accept(StreamHalf& reader) {
    // Exactly one message is read here: an answer other than Accept ends the send, with the
    // receiver's own words when it is a Reject or an Error.
    proto::Msg m = VT_TRY(read_control(reader));
    if (auto* accept = std::get_if<msg::Accept>(&m)) return std::move(*accept);
    if (auto* reject = std::get_if<msg::Reject>(&m))
        return fail(receiver_error("refused: " + reject->reason));
    if (auto* error = std::get_if<msg::Error>(&m)) return fail(receiver_error(error->msg));
    return fail("unexpected answer " + msg_debug_text(m));
}

// Copies the chunk at `offset` into the payload room of `buffer`, polling a
// source that has not read it yet.
Result<void> read_chunk(ItemSource& source, uint64_t offset, std::vector<uint8_t>& buffer,
                        uint64_t len) {
    // The payload goes directly to its final place behind the header room, so the frame needs no
    // second copy. The buffer must already be sized for the whole frame.
    const auto payload = std::span(buffer).subspan(kFrameHeaderLen, len);
    for (;;) {
        // A false result means not ready yet and leads to another try; a read error leaves the
        // loop through VT_TRY.
        if (VT_TRY(source.read_at(offset, payload))) return {};
        std::this_thread::sleep_for(kSourceNotReadyWait);
    }
}

using WriterHandle = JoinHandle<StreamWriterResult>;

}  // namespace

// Index i stands for the same stream in all three vectors. The send stage relies on this when it
// uses readers[0] and writers[0] as the control stream.
SplitStreams split_streams(std::vector<StreamConn> streams) {
    SplitStreams parts;
    parts.readers.reserve(streams.size());
    parts.writers.reserve(streams.size());
    parts.sockets.reserve(streams.size());
    for (StreamConn& s : streams) {
        parts.readers.push_back(std::move(s.reader));
        parts.writers.push_back(std::move(s.writer));
        parts.sockets.push_back(std::move(s.socket));
    }
    return parts;
}

Result<StreamSendResult> send_stream_stage(std::vector<StreamHalf>& readers,
                                           std::vector<StreamHalf>& writers,
                                           const std::vector<StreamSocketPtr>& sockets,
                                           ItemSource& source, const StreamSendSettings& settings,
                                           uint64_t n) {
    if (readers.empty() || writers.empty() || n == 0) return fail("no streams to send on");

    // Offer.
    VT_TRY(source.start(kSourceBlock));
    // The size has to be known before the offer, since the chunk count, the checking of the have
    // list and the loop's end are derived from it.
    const std::optional<uint64_t> known_size = source.size();
    if (!known_size) return fail("the item's size is not known");
    const uint64_t size = *known_size;
    const std::string name = source.name();
    VT_TRY(send_control(
        writers[0],
        offer_for_item(source, size, static_cast<uint32_t>(kStreamChunkBytes), settings.resume)));
    const msg::Accept accept = VT_TRY(await_accept(readers[0]));

    // Accepted.
    set_stream_timeouts(sockets);
    const RangeList held = VT_TRY(held_byte_ranges(accept.have, size));
    // The source is given the same ranges that the chunk loop passes over, so both agree on what
    // is not read.
    source.skip_ranges(held);
    const uint64_t resumed_bytes = ranges_total(held);
    Clock& clock = *settings.clock;
    const uint64_t start_ns = clock.now_ns();
    const auto progress = progress_observer(settings.progress, settings.observer);
    progress->item_started(name, size, start_ns);

    // The bound holds the reading back when the streams are slow: with n = 4, at most 8 filled
    // frames wait in the queue.
    auto [chunk_tx, chunk_rx] = bounded_channel<FilledFrame>(2 * n);
    auto [spare_tx, spare_rx] = bounded_channel<std::vector<uint8_t>>(4 * n);
    // From here until the writers are joined the caller's vector is empty, and it stays so if the
    // stage returns early in between.
    std::vector<StreamHalf> halves = std::move(writers);
    writers.clear();
    std::vector<WriterHandle> threads;
    threads.reserve(halves.size());
    for (StreamHalf& half : halves) {
        auto started = spawn_named("vantoro-tx", [half = std::move(half), filled = chunk_rx,
                                                  emptied = spare_tx]() mutable {
            return stream_writer_thread(std::move(half), std::move(filled), std::move(emptied));
        });
        // The threads already running end once the chunk channel closes.
        if (!started) return std::unexpected(std::move(started).error());
        threads.push_back(std::move(*started));
    }
    halves.clear();
    // The writers hold the only receivers now: a send fails once all ended.
    chunk_rx.reset();
    spare_tx.reset();

    // Chunks.
    HeldChunks skip(held);
    // The position in the item, counting skipped chunks as well as sent ones. For 2'500'000 bytes
    // it takes the values 0, 1'048'064 and 2'096'128, and the last chunk is 403'872 bytes long.
    uint64_t p = 0;
    uint64_t chunks_sent = 0;
    uint64_t next_send_ns = 0;
    std::optional<Error> loop_error;
    while (p < size) {
        uint64_t len = std::min(size - p, kStreamChunkBytes);
        // The length is worked out anew after each skipped chunk because the last one may be
        // short. If the held ranges reach the end of the item, nothing is left to send.
        while (p < size && skip.holds(p, p + len)) {
            p += len;
            len = std::min(size - p, kStreamChunkBytes);
        }
        if (p >= size) break;

        // Receiving a spare buffer does not wait: when none has come back yet, the vector stays
        // empty and the resize allocates it.
        std::vector<uint8_t> buffer;
        (void)spare_rx.try_recv(buffer);
        buffer.resize(len + kFrameOverhead);
        // A failed read ends the stage at once; the writers are left to end
        // by themselves when the chunk channel closes on return.
        VT_TRY(read_chunk(source, p, buffer, len));
        // The offset travels with the frame, since whichever writer is free takes it and chunks
        // may arrive in a different order.
        if (!chunk_tx.send(FilledFrame{std::move(buffer), len + kFrameOverhead, p})) {
            loop_error = Error("all streams failed");
            break;
        }
        p += len;
        const uint64_t now = clock.now_ns();
        progress->progressed(ProgressTick::moving(now, p));
        const auto wait = pace_stream_write_at(now, next_send_ns, len, settings.max_rate);
        // The pause comes after the chunk is queued, so it delays the next read and not this
        // chunk.
        if (wait.count() > 0) pause_through(*settings.waits, static_cast<uint64_t>(wait.count()));
        ++chunks_sent;
    }

    // Collecting the writers: each ends its stream with an end frame.
    chunk_tx.reset();
    std::vector<StreamHalf> joined;
    joined.reserve(threads.size());
    uint64_t bytes_sent = 0;
    std::optional<Error> writer_error;
    for (WriterHandle& thread : threads) {
        // Joining in the order of starting puts the halves back in stream order, so writers[0] is
        // again the stream that carries control messages.
        auto ended = thread.join("stream thread failed");
        if (!ended) return std::unexpected(std::move(ended).error());
        joined.push_back(std::move(ended->half));
        if (ended->carried) {
            // Summed from what the writers wrote, not taken from p, which also includes the bytes
            // the receiver already held.
            bytes_sent += *ended->carried;
        } else if (!writer_error) {
            writer_error = std::move(ended->carried).error();
        } else {
            debug_line("stream: writer failed: " + ended->carried.error().to_string());
        }
    }
    // Done before the errors are looked at, so the caller has its halves back even when a writer
    // failed.
    writers = std::move(joined);
    if (loop_error) {
        if (writer_error) debug_line("stream: writer failed: " + writer_error->to_string());
        return fail(std::move(*loop_error));
    }
    if (writer_error) return fail(std::move(*writer_error));

    // End-of-file check.
    ProgressTick checking = ProgressTick::moving(clock.now_ns(), p);
    checking.phase = ProgressPhase::ReceiverChecking;
    progress->progressed(checking);
    // The digest is asked for only after the last chunk has been read; a failure here ends the
    // stage before Eof is sent.
    std::optional<std::string> blake3 = VT_TRY(source.finish());
    const SentItem sent{chunks_sent, bytes_sent, resumed_bytes, std::move(blake3)};
    const CheckedItem checked =
        VT_TRY(check_sent_item(readers[0], writers[0], sent, *progress, clock));

    StreamSendResult result;
    result.streams = n;
    result.bytes = checked.bytes;
    result.resumed_bytes = resumed_bytes;
    result.seconds = static_cast<double>(checked.done_at_ns - start_ns) / 1e9;
    result.verified = checked.verified;
    result.blake3 = sent.blake3;
    return result;
}

}  // namespace vantoro::engine
