/*
 * Carries one item over TCP streams in either direction and turns the result into the session
 * report. Each driver copies the options and the transport's clock and waits into the stage
 * settings, lets the stage run, and hands the outcome to fill_session_report, failed or not. The
 * sending driver shuts its transport down itself, while the receiving one moves the streams into
 * the stage.
 */
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/send_session.hpp"

#include <utility>

#include "platform/process_cpu.hpp"
#include "vantoro/engine/conn/peer_errors.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/receive_stage.hpp"
#include "vantoro/engine/stream/send_stage.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
#include "vantoro/proto/peer_text.hpp"

namespace vantoro::engine {
namespace {

// What a receive stage hands back, in the form the report keeps for streams.
Result<StreamSendResult> stage_outcome(StageResult stage) {
    // The streams field holds either the count or the stage's error, so it has to be tested before
    // the count is read.
    if (!stage.streams) return std::unexpected(std::move(stage.streams).error());
    StreamSendResult r;
    r.streams = *stage.streams;
    r.bytes = stage.bytes;
    r.resumed_bytes = stage.present_bytes;
    r.seconds = stage.seconds;
    // Only a confirmed check counts; a copy received without one is not
    // reported as different.
    if (stage.state == StageState::Verified) r.verified = true;
    r.blake3 = std::move(stage.blake3);
    return r;
}

}  // namespace

Result<void> send_over_streams(StreamsTransport transport, ItemSource& source,
                               const XferOptions& options, SessionReport& report) {
    StreamSendSettings settings;
    settings.max_rate = options.max_rate;
    settings.verify = options.verify;
    settings.fsync = options.fsync;
    settings.progress = options.progress;
    settings.observer = options.observer;
    settings.resume = options.resume;
    settings.clock = transport.clock;
    settings.waits = transport.waits;
    // The count is taken before the next line moves the streams away.
    const uint64_t n = transport.streams.size();
    SplitStreams split = split_streams(std::move(transport.streams));
    // The halves are not moved into the stage, so the first writer is still here afterwards to
    // carry an error message to the receiver.
    auto run = send_stream_stage(split.readers, split.writers, split.sockets, source, settings, n);
    // The receiver learns why a send failed, unless the failure is its own word.
    if (!run && error_goes_to_peer(run.error()) && !split.writers.empty()) {
        (void)send_control(split.writers.front(),
                           proto::error_for_peer(run.error().to_string(), kMaxFramePayload));
    }
    // The shutdown has to follow the error message, which needs the first writer. The readers are
    // dropped only after it.
    shutdown_transport(std::move(split.writers), std::move(split.sockets));
    split.readers.clear();
    report.cpu_seconds = process_cpu_seconds();
    // A failed run is passed on as well; whether this call succeeds is decided by what
    // fill_session_report returns.
    auto recorded =
        fill_session_report(std::move(run), transport.label, transport.peer.to_string(), report);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return {};
}

Result<void> receive_over_streams(StreamsTransport transport, std::unique_ptr<ItemHandler> handler,
                                  const XferOptions& options, SessionReport& report) {
    StreamStageSettings settings;
    settings.verify = options.verify;
    settings.fsync = options.fsync;
    settings.notes = options.progress;
    settings.observer = options.observer;
    settings.clock = transport.clock;
    settings.waits = transport.waits;
    settings.rate_limit = options.receive_limit;
    StageResult stage =
        receive_stream_stage(std::move(transport.streams), std::move(handler), settings);
    report.cpu_seconds = process_cpu_seconds();
    // After a failure stage_outcome passes on nothing but the error, so the byte counts are copied
    // into the report here, before the stage is moved into it.
    if (!stage.streams) {
        report.bytes = stage.failed_after;
        report.resumed_bytes = stage.present_bytes;
    }
    auto recorded = fill_session_report(stage_outcome(std::move(stage)), transport.label,
                                        transport.peer.to_string(), report);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return {};
}

}  // namespace vantoro::engine
