/*
 * Receives one item over a group of streams and reports how it went. The stage reads the offer on
 * the first stream, opens a sink, answers with the blocks already present, and then hands each
 * stream to a reader thread. The readers feed one channel, and a single loop takes events from it,
 * so the sink and the totals are worked on by one thread. Once all data is in, the sink is checked
 * and Done goes out; the item is committed only after the sender answers with a good Close.
 */
#include "vantoro/engine/stream/receive_stage.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "data/item_offer.hpp"
#include "stream/msg_text.hpp"
#include "stream/receive_totals.hpp"
#include "vantoro/engine/conn/peer_errors.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/send_stage.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
#include "vantoro/proto/peer_error.hpp"
#include "vantoro/proto/peer_text.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {
namespace {

using namespace std::chrono_literals;
namespace msg = proto::msg;

// What the sender reports of itself is marked so that it is never sent back,
// and loses the sender's local paths before anyone sees it.
Error sender_error(const std::string& text) {
    return Error::peer("sender: " + proto::scrub_paths(text));
}

// The run of one stage: everything the loop works on, in one place so that
// the cleanup can drop it in order.
class ReceiveStage {
  public:
    // Splits each connection into its halves, since readers later move into threads while writers
    // and sockets stay with the stage.
    ReceiveStage(std::vector<StreamConn> streams, const StreamStageSettings& settings)
        : settings_(settings), progress_(progress_observer(settings.notes, settings.observer)) {
        SplitStreams split = split_streams(std::move(streams));
        readers_ = std::move(split.readers);
        writers_ = std::move(split.writers);
        sockets_ = std::move(split.sockets);
    }

    // Meant to be called once: it gives away the transport and moves the result out.
    StageResult run(std::unique_ptr<ItemHandler> handler) {
        auto received = receive(std::move(handler));
        // Cleanup: the readers' channel first, then the sink (an uncommitted
        // one keeps or drops its part file by itself), then the readers.
        events_.reset();
        sink_.reset();
        readers_.clear();
        if (received) {
            result_.streams = static_cast<uint64_t>(writers_.size());
        } else {
            const Error& e = received.error();
            // Sent before the transport is shut down below, as the message still needs the first
            // stream. Errors that came from the sender are held back by the check.
            if (error_goes_to_peer(e) && !writers_.empty()) {
                (void)send_control(writers_[0],
                                   proto::error_for_peer(e.to_string(), kMaxFramePayload));
            }
            // Starts from an empty result, because a hash may already have been stored before the
            // failure.
            result_ = StageResult{};
            result_.streams = std::unexpected(std::move(received).error());
            // What arrived before the failure still counts: the next try
            // resumes from it.
            result_.failed_after = (totals_ ? totals_->received() : 0) + present_;
        }
        shutdown_transport(std::move(writers_), std::move(sockets_));
        return std::move(result_);
    }

  private:
    // Runs the whole exchange; an early return through an error leaves the cleanup to run().
    Result<void> receive(std::unique_ptr<ItemHandler> handler) {
        if (readers_.empty()) return fail("no streams to receive on");
        const msg::Offer offer = VT_TRY(read_offer());
        // These time-outs apply from here on; the offer above was read under the sockets' earlier
        // ones.
        set_stream_timeouts(sockets_);
        VT_TRY(open_sink(std::move(handler), offer));

        const uint64_t size = offer.size.value_or(0);
        PresentBlocks present;
        // Blocks from an earlier try are looked up only when the offer states a size, because the
        // lookup needs it.
        if (offer.size) present = stream_present_blocks(sink_->have(), size);
        present_ = present.bytes;
        totals_.emplace(offer.size, present);

        msg::Accept accept;
        accept.file_id = 0;
        accept.max_data = 0;
        accept.have = present.have;
        VT_TRY(send_control(writers_[0], accept));

        start_ns_ = settings_.clock->now_ns();
        progress_->item_started(sink_->describe(), offer.size, start_ns_);
        VT_TRY(start_readers());

        for (;;) {
            // The stream count is taken from writers_, since readers_ is empty once the threads
            // run. checking_ makes this step run a single time.
            if (!checking_ && totals_->all_in(writers_.size())) {
                VT_TRY(totals_->check());
                VT_TRY(sink_->begin_finish(settings_.verify, settings_.fsync));
                checking_ = true;
            }
            // The check is polled rather than waited for, so a sender's error or a lost stream is
            // still noticed while it runs.
            if (checking_ && !done_sent_) VT_TRY(poll_finish(offer.size));

            StreamEvent event;
            // The short wait keeps the polling brisk during the check; before that, an event wakes
            // the loop anyway.
            const auto wait = checking_ ? std::chrono::milliseconds(5) : 500ms;
            const RecvStatus status = events_.recv_timeout(event, wait);
            if (status == RecvStatus::Timeout || status == RecvStatus::Empty) continue;
            if (status == RecvStatus::Disconnected)
                return fail("all streams closed before the transfer ended");

            const bool closed = VT_TRY(handle(std::move(event), offer));
            if (closed) return {};
        }
    }

    // Only the first stream is read, and here the message must be an offer; a reported error is
    // passed on as the sender's own.
    Result<msg::Offer> read_offer() {
        proto::Msg first = VT_TRY(read_control(readers_[0]));
        if (const auto* e = std::get_if<msg::Error>(&first)) return fail(sender_error(e->msg));
        if (auto* offer = std::get_if<msg::Offer>(&first)) return std::move(*offer);
        return fail("unexpected first message " + msg_debug_text(first));
    }

    // A refusal is sent to the sender before the stage fails. If even that cannot be sent, the
    // send error is the one returned.
    Result<void> open_sink(std::unique_ptr<ItemHandler> handler, const msg::Offer& offer) {
        auto sink = receive_item(std::move(handler), item_request_for(offer));
        if (!sink) {
            auto told = send_control(
                writers_[0], proto::reject_for_peer(sink.error().to_string(), kMaxFramePayload));
            if (!told) return fail(std::move(told).error());
            return fail(std::move(sink).error());
        }
        sink_ = std::move(*sink);
        return {};
    }

    // One reader thread per stream; the stage keeps only the receiving end,
    // so the channel reports its end once every reader has ended.
    Result<void> start_readers() {
        // The bound grows with the streams, four events for each: 8 streams give room for 32.
        auto [tx, rx] = bounded_channel<StreamEvent>(4 * readers_.size());
        events_ = std::move(rx);
        std::shared_ptr<ReadPace> pace;
        if (settings_.rate_limit)
            pace = std::make_shared<ReadPace>(settings_.rate_limit, *settings_.clock,
                                              *settings_.waits);
        for (size_t i = 0; i < readers_.size(); ++i) {
            // Each thread gets its own copy of the sending end and takes over its half of the
            // stream. The pace is shared, so the limit holds for all streams together and not for
            // each one.
            auto started = spawn_named("vantoro-rx", [tx, pace, half = std::move(readers_[i]),
                                                      index = static_cast<uint16_t>(i)]() mutable {
                paced_stream_reader_thread(std::move(tx), std::move(half), index, std::move(pace));
            });
            if (!started) return fail(std::move(started).error());
            started->detach();
        }
        readers_.clear();
        return {};
    }

    // Called on each round of the loop until Done is sent. It reports progress, then asks the sink
    // whether its check has ended.
    Result<void> poll_finish(const std::optional<uint64_t>& size) {
        ProgressTick tick = ProgressTick::moving(settings_.clock->now_ns(), sink_->written_bytes());
        tick.phase = ProgressPhase::Checking;
        const auto checked = sink_->hashed_bytes();
        // A size of zero is left out to avoid dividing by it, and the cap keeps the result at 100
        // or less. With 100 of 400 bytes hashed it gives 25. The 128-bit product keeps very large
        // sizes from overflowing when multiplied by 100.
        if (checked && size && *size != 0) {
            tick.check_percent = static_cast<uint64_t>(
                static_cast<unsigned __int128>(std::min(*checked, *size)) * 100 / *size);
        }
        progress_->progressed(tick);
        auto finished = sink_->finish();
        // There are two layers: an empty optional means the check is still running, and a filled
        // one holds the hash or the error.
        if (!finished) return {};
        if (!*finished) return fail(std::move(*finished).error());
        msg::Done done;
        done.bytes = totals_->received() + present_;
        done.blake3 = std::move(**finished);
        result_.blake3 = done.blake3;
        VT_TRY(send_control(writers_[0], done));
        // Set only after the send has worked; it ends the polling and allows a Close to be
        // accepted.
        done_sent_ = true;
        return {};
    }

    // Handles one event: true once the item is committed and closed.
    Result<bool> handle(StreamEvent event, const msg::Offer& offer) {
        if (auto* data = std::get_if<StreamData>(&event.what)) {
            // The totals see the block first, so one they refuse is not written to the sink.
            VT_TRY(totals_->add_data(data->offset, data->payload.size()));
            VT_TRY(sink_->write_at(data->offset, data->payload));
            const uint64_t now = settings_.clock->now_ns();
            sink_->checkpoint(now);
            progress_->progressed(ProgressTick::moving(now, sink_->written_bytes()));
            return false;
        }
        if (const auto* end = std::get_if<StreamEnd>(&event.what)) {
            totals_->add_end(end->value);
            return false;
        }
        if (auto* failed = std::get_if<StreamFailed>(&event.what))
            return fail(std::move(failed->error));
        const auto& message = std::get<proto::Msg>(event.what);
        if (const auto* eof = std::get_if<msg::Eof>(&message)) {
            totals_->set_eof(eof->bytes);
            return false;
        }
        if (const auto* e = std::get_if<msg::Error>(&message)) return fail(sender_error(e->msg));
        if (const auto* close = std::get_if<msg::Close>(&message)) {
            VT_TRY(on_close(*close, offer));
            return true;
        }
        // Other control messages have no effect at this point and are passed over.
        return false;
    }

    // A Close is accepted only after Done, because before that the sender cannot have compared the
    // hash. The commit comes before the answer, so an ok tells the sender that the item is in
    // place.
    Result<void> on_close(const msg::Close& close, const msg::Offer& offer) {
        if (!done_sent_) return fail("sender closed early: " + close.reason.value_or(""));
        if (!close.ok) {
            sink_->stop_checkpoints();
            return fail(sender_error(close.reason.value_or("copy failed")));
        }
        VT_TRY(sink_->commit(offer.mode));
        msg::Close answer;
        answer.ok = true;
        answer.verified = close.verified;
        VT_TRY(send_control(writers_[0], answer));
        // Bytes received now plus those already present: 300 new and 700 kept count as 1,000.
        const uint64_t total = totals_->received() + present_;
        const uint64_t end_ns = settings_.clock->now_ns();
        progress_->item_finished(total, end_ns);
        result_.bytes = total;
        result_.present_bytes = present_;
        result_.seconds = static_cast<double>(end_ns - start_ns_) / 1e9;
        result_.state = close.verified ? StageState::Verified : StageState::NotVerified;
        return {};
    }

    StreamStageSettings settings_;
    std::vector<StreamHalf> readers_;
    // The first writer carries the stage's control messages; the size of this list stands for the
    // number of streams throughout the run.
    std::vector<StreamHalf> writers_;
    std::vector<StreamSocketPtr> sockets_;
    Receiver<StreamEvent> events_;
    std::unique_ptr<ItemSink> sink_;
    // Empty until the sink is open, so a failure before that counts no received bytes.
    std::optional<ReceiveTotals> totals_;
    std::shared_ptr<ProgressObserver> progress_;
    // Bytes kept from an earlier try; part of both the final total and the count reported after a
    // failure.
    uint64_t present_ = 0;
    uint64_t start_ns_ = 0;
    // Goes from false to true once, when all data is in; done_sent_ can only follow it.
    bool checking_ = false;
    bool done_sent_ = false;
    StageResult result_;
};

}  // namespace

// Takes over the streams and the handler; the call blocks until the exchange has ended and the
// transport is shut down.
StageResult receive_stream_stage(std::vector<StreamConn> streams,
                                 std::unique_ptr<ItemHandler> handler,
                                 const StreamStageSettings& settings) {
    ReceiveStage stage(std::move(streams), settings);
    return stage.run(std::move(handler));
}

}  // namespace vantoro::engine
