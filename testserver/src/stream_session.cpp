/*
 * Runs one file transfer over streams that are already connected, and reports the outcome as a
 * TcpSessionResult instead of a failed Result. The direction is the client's: a download makes
 * this side send, and other directions make it receive.
 */
#include "vantoro/testserver/stream_session.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/peer_text.hpp"
#include "vantoro/testserver/served_item.hpp"
#include "vantoro/testserver/upload_handler.hpp"

namespace vantoro::testserver {

namespace {

// Gathers the reading and writing halves into one list, because the shutdown takes them together
// with the sockets.
void close_all(engine::SplitStreams& split) {
    std::vector<engine::StreamHalf> halves;
    for (auto& h : split.readers) halves.push_back(std::move(h));
    for (auto& h : split.writers) halves.push_back(std::move(h));
    engine::shutdown_transport(std::move(halves), std::move(split.sockets));
}

TcpSessionResult send_file(std::vector<engine::StreamConn> streams, const TcpSessionSpec& spec) {
    TcpSessionResult r;
    // The count is taken before the move below empties the vector.
    const uint64_t n = streams.size();
    auto split = engine::split_streams(std::move(streams));
    // The streams are split before the item is opened, so a failed open can still close them
    // through close_all.
    auto source = open_served_item(spec.path, spec.raw_index_len);
    if (!source) {
        close_all(split);
        r.error = source.error().to_string();
        return r;
    }
    engine::StreamSendSettings settings;
    settings.max_rate = spec.max_rate;
    settings.progress = spec.progress;
    settings.resume = true;
    auto served = apply_session_fault(std::move(*source), spec.fault);
    auto sent = engine::send_stream_stage(split.readers, split.writers, split.sockets, *served,
                                          settings, n);
    // The client learns why the send failed, unless the failure is its own word.
    if (!sent && engine::error_goes_to_peer(sent.error()) && !split.writers.empty())
        (void)engine::send_control(
            split.writers.front(),
            proto::error_for_peer(sent.error().to_string(), engine::kMaxFramePayload));
    // The streams go down only after the error message was handed over, or the client could not
    // get the reason.
    close_all(split);
    if (sent)
        r.sent = *sent;
    else
        r.error = sent.error().to_string();
    return r;
}

TcpSessionResult receive_upload(std::vector<engine::StreamConn> streams,
                                const TcpSessionSpec& spec) {
    TcpSessionResult r;
    engine::StreamStageSettings settings;
    settings.verify = true;
    settings.notes = spec.progress;
    auto stage = engine::receive_stream_stage(
        std::move(streams), std::make_unique<UploadHandler>(spec.path, spec.name), settings);
    // The byte counts below are filled in on failure too, so a broken upload still tells how far
    // it came.
    if (!stage.streams) r.error = stage.streams.error().to_string();
    r.received_bytes = stage.bytes;
    r.present_bytes = stage.present_bytes;
    // An upload that ended without error but in another state is not reported as verified.
    r.verified = stage.state == engine::StageState::Verified;
    return r;
}

}  // namespace

TcpSessionResult run_stream_session(std::vector<engine::StreamConn> streams,
                                    const TcpSessionSpec& spec) {
    return spec.direction == UdpDirection::Download ? send_file(std::move(streams), spec)
                                                    : receive_upload(std::move(streams), spec);
}

}  // namespace vantoro::testserver
