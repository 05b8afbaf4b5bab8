/*
 * Runs the receiving side of a session, from the remembered path through the connection to the
 * filled report. Path memory shapes the options first, the connection then yields either lanes or
 * streams, and the matching driver takes over the transport. A run over lanes writes its measured
 * rate back to path memory, where a later session to the same target can find it.
 */
#include "vantoro/engine/session/receive_session.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "platform/process_cpu.hpp"
#include "report/udp_report.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {
namespace {

constexpr uint64_t kIpUdpHeaders = 28;
constexpr uint64_t kLanePacketOverhead = 48;

Result<void> receive_over_lanes(const SessionTarget& target, LanesTransport transport,
                                ItemHandler& handler, std::shared_ptr<RouteShare> share,
                                const XferOptions& run, SessionReport& report) {
    warn_small_udp_buffers(transport.lanes.front(), *progress_observer(run.progress, run.observer));
    ReceiveLanesSettings settings;
    settings.progress = run.progress;
    settings.observer = run.observer;
    settings.verify = run.verify;
    settings.fsync = run.fsync;
    settings.receive_limit = run.receive_limit;
    settings.stop = run.stop;
    settings.local_fill = std::move(share);
    // The count and the clock are read now because the lanes are moved into the run below, after
    // which transport.lanes can no longer be asked for them.
    const uint64_t lane_count = transport.lanes.size();
    Clock& clock = *transport.lanes.front().socket.clock;
    const uint64_t started = clock.now_ns();
    ReceiveLanesRun lanes_run = run_receive_lanes(std::move(transport.lanes), handler, settings);

    Result<ReceivedItem> result = std::move(lanes_run.result);
    // The run itself succeeded here. A false close_ok turns it into an error, so the code below
    // takes the failure path and neither saves a rate nor fills in the item's figures. The sender
    // is told over lane 0 if that came back from the run.
    if (result && result->close_ok == false) {
        Error refused("the sender reports that the copy is not correct; the file was not kept");
        if (lanes_run.lane0) (void)send_error_and_linger(*lanes_run.lane0, refused.to_string());
        result = std::unexpected(std::move(refused));
    }
    report.cpu_seconds = process_cpu_seconds();
    if (!result) {
        if (lanes_run.lane0) fill_udp_report(report, *lanes_run.lane0);
        return std::unexpected(std::move(result).error());
    }

    ReceivedItem& item = *result;
    // The negated test also catches a time that is not a number. Such a run is timed from just
    // before the lanes started, because the rate below divides by the seconds.
    if (!(item.seconds > 0)) item.seconds = static_cast<double>(clock.now_ns() - started) / 1e9;
    const uint64_t datagram = lanes_run.lane0 ? lanes_run.lane0->datagram_size : 0;
    // No value means the run was too short to judge the path by, and nothing is saved; a value of
    // 0.0 is still saved.
    if (auto rate = remembered_receive_rate(item.bytes, item.start_bytes, item.seconds, datagram))
        save_path_memory(target, *rate, 0.0, lane_count);
    report.bytes = item.bytes;
    report.resumed_bytes = item.start_bytes;
    report.seconds = item.seconds;
    report.mbps = average_mbps(item.bytes, item.start_bytes, item.seconds);
    report.verified = item.verified ? Verified::Equal : Verified::NotCompared;
    report.blake3 = item.local_hash;
    if (lanes_run.lane0) fill_udp_report(report, *lanes_run.lane0);
    report.lanes = lane_count;
    report.udp_received = std::make_shared<const ReceivedItem>(item);
    return {};
}

}  // namespace

std::optional<double> remembered_receive_rate(uint64_t bytes, uint64_t resumed_bytes,
                                              double seconds, uint64_t datagram_size) {
    // Written as a negation so that a duration that is not a number is turned away as well.
    if (!(seconds >= kShortestRememberedRun)) return std::nullopt;
    // At 48 bytes or fewer the packet overhead leaves no payload, and the divisor below would be
    // zero or negative.
    if (datagram_size <= kLanePacketOverhead) return 0.0;
    // Only bytes moved in this run count. The comparison guards the unsigned subtraction, which
    // would wrap to a huge figure if resumed_bytes were the larger.
    const double moved = bytes > resumed_bytes ? static_cast<double>(bytes - resumed_bytes) : 0.0;
    const double d = static_cast<double>(datagram_size);
    // Scales the payload rate up to the rate on the wire: 1,400,000 bytes moved in 2 s with
    // datagrams of 1448 bytes give 700,000 * 1476 / 1400 = 738,000 bytes per second.
    return moved / seconds * (d + kIpUdpHeaders) / (d - kLanePacketOverhead);
}

Result<void> receive_session(const SessionTarget& target, std::vector<std::string> paths,
                             Destination destination, const XferOptions& options,
                             SessionReport& report, const SessionSystem& system) {
    // A download that runs beside HTTPS lanes shares its record only when a
    // single item goes to a named place.
    std::shared_ptr<RouteShare> share;
    if (std::holds_alternative<NamedDestination>(destination) && paths.size() == 1)
        share = options.multi_route_share;
    paths.clear();  // a direct target sends no paths anywhere

    const XferOptions run = apply_path_memory(target, options);
    Transport transport = VT_TRY(connect_target(target, run, system));
    auto handler = std::make_unique<ReceivedItemHandler>(clone_xfer_options(run),
                                                         std::move(destination), receive_tree);
    // The lanes driver only borrows the handler, which therefore has to live in this function
    // until the driver returns; the streams driver further down takes ownership of it. The share
    // moves into the lanes driver, so the code after this branch still holds it only when the
    // session runs over streams.
    if (auto* lanes = std::get_if<LanesTransport>(&transport))
        return receive_over_lanes(target, std::move(*lanes), *handler, std::move(share), run,
                                  report);
    if (share) {
        std::lock_guard lock(share->lock);
        share->mode = UntilMode::Off;  // no HTTPS lanes beside streams
    }
    return receive_over_streams(std::move(std::get<StreamsTransport>(transport)),
                                std::move(handler), run, report);
}

}  // namespace vantoro::engine
