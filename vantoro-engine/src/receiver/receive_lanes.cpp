/*
 * Receives one item over a set of lanes, with lane 0 on the calling thread and every further lane
 * on a thread of its own. The lanes work on one shared state, and a channel per extra lane carries
 * its setup from lane 0's context. When lane 0 returns, the stop flag is set, sleeping lanes are
 * woken and their threads joined, and then the outcome is put together from lane 0's context and
 * the summed totals.
 */
#include "vantoro/engine/receiver/receive_lanes.hpp"

#include <algorithm>
#include <utility>

#include "platform/udp_stats.hpp"
#include "receiver/receive_lane.hpp"
#include "util/lane_thread_error.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/conn/peer_errors.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

namespace {

// A counter new to the totals needs a line here, or the item would report lane 0's share alone.
void add(ReceiveLaneTotals& sum, const ReceiveLaneTotals& t) {
    sum.packets += t.packets;
    sum.dup_packets += t.dup_packets;
    sum.dup_blocks += t.dup_blocks;
    sum.bad_packets += t.bad_packets;
    sum.acks_sent += t.acks_sent;
    sum.stalls += t.stalls;
    sum.stall_ms += t.stall_ms;
}

}  // namespace

ReceiveLanesRun run_receive_lanes(std::vector<LaneConn> lanes, ItemHandler& handler,
                                  const ReceiveLanesSettings& settings) {
    ReceiveLanesRun run{fail("no lanes"), std::nullopt};
    if (lanes.empty()) return run;
    const size_t count = lanes.size();
    uint64_t smallest = ~uint64_t{0};
    for (const auto& l : lanes) smallest = std::min(smallest, l.datagram_size);
    auto shared = new_receive_shared(smallest, count, settings.receive_limit);

    ReceiveLeadContext lead;
    lead.handler = &handler;
    lead.rcvbuf_base = udp_receive_errors();
    lead.start_verify = settings.verify;
    lead.start_fsync = settings.fsync;
    lead.local_fill = settings.local_fill;
    lead.progress = progress_observer(settings.progress, settings.observer);
    lead.stop = settings.stop;

    // The run's times are read on lane 0's socket clock.
    Clock& clock = *lanes[0].socket.clock;
    uint64_t now = clock.now_ns();
    std::optional<Error> start_error;
    for (size_t i = 1; i < count; ++i) {
        auto [tx, rx] = bounded_channel<LaneSetup>(1);
        auto lane = std::make_shared<ReceiveLane>(
            init_receive_lane(i, shared, std::move(lanes[i]), std::move(rx), now));
        auto t = spawn_named("vantoro-lane" + std::to_string(i),
                             [lane]() mutable { return receive_lane_thread(std::move(*lane)); });
        if (!t) {
            // Lane 0 then never runs, but threads already started still pass through the stop and
            // join below.
            start_error = lane_thread_start_error(t.error());
            break;
        }
        // Stored after a successful start, so entry k of both vectors belongs to lane k + 1.
        lead.setup_senders.push_back(std::move(tx));
        lead.lane_threads.push_back(std::move(*t));
    }

    ReceiveLane lane0 = init_receive_lane(0, shared, std::move(lanes[0]), std::nullopt, now);
    Result<void> result =
        start_error ? Result<void>(std::unexpected(*start_error)) : receive_lane_main(lane0, &lead);
    // Set before the wake-up, or a woken lane could find no stop and wait again. A lane that lists
    // its address too late to be woken sees the flag in its first round.
    shared->stopped.store(true);
    {
        std::lock_guard lk(shared->address_lock);
        (void)wake_lane_sockets(shared->lane_addresses);
    }
    lead.setup_senders.clear();
    auto joined = join_lane_threads(lead);
    // An error of lane 0 takes precedence over one from a joined thread.
    if (result && !joined) result = std::unexpected(std::move(joined).error());

    ReceivedItem item;
    item.name = lead.item_name;
    item.committed = lead.committed;
    item.close_ok = lead.close_received;
    item.verified = lead.verified;
    // Read after the join, when no lane can add to it any more.
    item.bytes = shared->bytes_done.load();
    item.start_bytes = lead.start_bytes;
    item.seconds = lead.check_seconds;
    item.local_hash = lead.local_hash;
    item.lanes = count;
    item.totals = receive_lane_totals(lane0);
    for (const auto& t : lead.lane_totals) add(item.totals, t);
    if (lead.progress_started && result) lead.progress->item_finished(item.bytes, clock.now_ns());

    // Moved out once lane 0's totals are taken, and handed back on failure too.
    run.lane0 = std::move(lane0.conn);
    if (!result) {
        if (error_goes_to_peer(result.error()))
            (void)send_error_and_linger(*run.lane0, result.error().to_string());
        run.result = std::unexpected(std::move(result).error());
        return run;
    }
    run.result = std::move(item);
    return run;
}

}  // namespace vantoro::engine
