/*
 * Sends one item over a set of lanes and hands back the outcome together with lane 0's connection.
 * The block size is fixed first, then the source is started, and one SendShared is handed to all
 * lanes for block progress, stop flag and published rates. Lanes from 1 up run on their own
 * threads while lane 0 runs on the caller's; when lane 0's loop returns, the others are stopped
 * and joined and their totals merged. Lane 0's connection moves between the result and the lane
 * record, and must be back in the result before an error can be told to the peer.
 */
#include "vantoro/engine/sender/send_runner.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "data/item_offer.hpp"
#include "sender/send_lane.hpp"
#include "util/lane_thread_error.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/conn/peer_errors.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

namespace {

std::string hash_or_unknown(const std::optional<std::string>& h) {
    return h ? *h : "?";
}

// Counters add up over the lanes, but the two times keep the largest lane's value: lanes run side
// by side, so 2 s and 3 s behind give 3 s, not 5 s.
void add_totals(SendOutcome& o, const LaneTotals& t) {
    o.sent += t.sent;
    o.resent += t.resent;
    o.lost += t.lost;
    o.spurious += t.spurious;
    o.wire_bytes += t.wire_bytes;
    o.nobufs += t.nobufs;
    o.cuts += t.cuts;
    o.loss_cuts += t.loss_cuts;
    auto larger = [](double a, double b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    };
    o.behind_s = larger(o.behind_s, static_cast<double>(t.behind_ns) / 1e9);
    o.blocked_s = larger(o.blocked_s, static_cast<double>(t.blocked_ns) / 1e9);
    if (t.min_rtt_seen) {
        double ms = static_cast<double>(*t.min_rtt_seen) / 1e6;
        // Zero stands for no lane measured yet; without that case the minimum would stay at its
        // initial 0.
        o.min_rtt_ms = o.min_rtt_ms == 0 ? ms : std::min(o.min_rtt_ms, ms);
    }
}

// Holds the run by reference and moves it out in finish, so finish is called once, as the return
// value.
struct Farewell {
    SendLanesRun& run;
    // Every error result, whatever its origin, is told to the peer over lane 0
    // unless the peer itself reported it.
    SendLanesRun finish(Result<SendOutcome> result) {
        run.result = std::move(result);
        if (!run.result && run.lane0 && error_goes_to_peer(run.result.error()))
            (void)send_error_and_linger(*run.lane0, run.result.error().to_string());
        return std::move(run);
    }
};

}  // namespace

SendLanesRun run_send_lanes(std::vector<LaneConn> lanes, ItemSource& source,
                            const SendLaneSettings& settings) {
    SendLanesRun run{fail("no lanes"), std::nullopt};
    Farewell farewell{run};
    if (lanes.empty()) return run;
    const size_t count = lanes.size();

    // Blocks are numbered across all lanes, so one size must fit the smallest datagram. The floor
    // of 1 prevents unsigned wraparound here and a division by zero in the block count.
    uint64_t block_size = ~uint64_t{0};
    for (const auto& l : lanes)
        block_size =
            std::min<uint64_t>(block_size, l.datagram_size > proto::kDataPacketOverhead
                                               ? l.datagram_size - proto::kDataPacketOverhead
                                               : 1);
    // Parked in the run so that a failing source start or reader can still be reported to the
    // peer.
    run.lane0 = std::move(lanes[0]);

    if (auto started = source.start(block_size); !started)
        return farewell.finish(std::unexpected(std::move(started).error()));
    uint64_t size = source.size().value_or(0);
    std::string name = source.name();
    // Rounds up so a short tail gets its own block: 2500 bytes in blocks of 1000 make 3, and an
    // empty item makes 0.
    uint64_t block_count = (size + block_size - 1) / block_size;

    auto shared = std::make_shared<SendShared>(count);
    shared->block_size = block_size;
    shared->block_count = block_count;
    shared->size = size;
    shared->done_bits.ensure_blocks(block_count);

    RateSettings rates;
    // Session rates are split evenly: a maximum of 1000 over 4 lanes gives each lane 250. An
    // expected rate that was not given stays unset.
    double n = static_cast<double>(count);
    if (settings.expect_rate) rates.expect_rate = *settings.expect_rate / n;
    rates.max_rate = settings.max_rate / n;
    rates.min_rate = settings.min_rate / n;
    rates.start_rate = settings.start_rate / n;
    rates.lanes = count;

    std::vector<std::unique_ptr<PositionedReader>> readers;
    for (size_t i = 0; i < count; ++i) {
        auto reader = source.lane_reader();
        if (!reader) return farewell.finish(std::unexpected(std::move(reader).error()));
        readers.push_back(std::move(*reader));
    }
    // The lanes' times are read on lane 0's socket clock.
    Clock& clock = *run.lane0->socket.clock;
    uint64_t now = clock.now_ns();
    std::vector<std::shared_ptr<SendLane>> records;
    for (size_t i = 0; i < count; ++i) {
        // Element 0 of the vector was already moved from, so lane 0's connection comes from the
        // run.
        LaneConn conn = i == 0 ? std::move(*run.lane0) : std::move(lanes[i]);
        records.push_back(std::make_shared<SendLane>(new_send_lane(i, shared, std::move(conn),
                                                                   std::move(readers[i]), rates,
                                                                   settings.batch_segments, now)));
    }
    // A moved-from optional still counts as filled. Clearing it keeps finish from using an empty
    // connection; later exits put the real one back first.
    run.lane0.reset();
    SendLane& lane0 = *records[0];

    const proto::msg::Offer offer =
        offer_for_item(source, size, static_cast<uint32_t>(block_size), settings.resume);
    if (auto q = queue_control_msg(lane0.conn, offer); !q) {
        run.lane0 = std::move(lane0.conn);
        return farewell.finish(
            std::unexpected(std::move(q).error().context("cannot offer the item")));
    }

    std::vector<JoinHandle<LaneEnd>> threads;
    for (size_t i = 1; i < count; ++i) {
        const auto& rec = records[i];
        // The closure shares ownership of the record, then moves the lane out of it, so nothing
        // here may use that lane once its thread has started.
        auto t = spawn_named("vantoro-lane" + std::to_string(i),
                             [rec]() mutable { return send_lane_thread(std::move(*rec)); });
        if (!t) {
            shared->stopped.store(true);
            for (auto& h : threads) (void)h.join("a lane thread failed");
            run.lane0 = std::move(lane0.conn);
            return farewell.finish(std::unexpected(lane_thread_start_error(t.error())));
        }
        threads.push_back(std::move(*t));
    }
    for (size_t i = 1; i < count; ++i) records[i].reset();

    LeadLaneContext lead;
    lead.source = &source;
    lead.progress = progress_observer(settings.progress, settings.observer);
    lead.progress->item_started(name, size, clock.now_ns());
    lead.name = name;
    lead.lanes = count;
    lead.stop = settings.stop;
    auto lane0_result = sender_loop(lane0, &lead);

    // The flag is set before the sockets are woken; a lane woken earlier could find it clear and
    // go back to waiting, holding up the joins below.
    shared->stopped.store(true);
    {
        std::lock_guard lk(shared->address_lock);
        (void)wake_lane_sockets(shared->lane_addresses);
    }
    std::vector<LaneTotals> totals{lane_totals(lane0)};
    std::optional<Error> kept;
    for (auto& h : threads) {
        auto end = h.join("a lane thread failed");
        if (!end) {
            // The error kept is the first in lane order, not in time. A failed join adds no
            // totals, and the loop goes on so that the remaining threads are joined too.
            if (!kept) kept = std::move(end).error();
            continue;
        }
        totals.push_back(end->totals);
        if (end->error && !kept) kept = std::move(end->error);
    }
    run.lane0 = std::move(lane0.conn);

    if (!lane0_result) return farewell.finish(std::unexpected(std::move(lane0_result).error()));
    // Lane 0's own error comes first; another lane's error fails the run only if the item was not
    // finished.
    if (kept && !lead.finished) return farewell.finish(std::unexpected(std::move(*kept)));

    // The receiver's Done stores the whole size as done, and an
    // acknowledgement that comes later still counts a block whose bit was
    // clear: the item holds no more than its size.
    const uint64_t bytes_done = std::min(shared->bytes_done.load(), size);
    lead.progress->item_finished(bytes_done, clock.now_ns());

    SendOutcome o;
    o.name = name;
    o.bytes_done = bytes_done;
    // Time spent after the close was queued is left out of the duration when that moment is known.
    uint64_t end_at = lead.close_queued_at.value_or(clock.now_ns());
    o.seconds = end_at > lane0.item_started_at
                    ? static_cast<double>(end_at - lane0.item_started_at) / 1e9
                    : 0.0;
    o.lanes = count;
    double rtt_sum = 0;
    uint64_t rtt_samples = 0;
    for (const auto& t : totals) {
        add_totals(o, t);
        rtt_sum += t.rtt_sum;
        rtt_samples += t.rtt_samples;
    }
    // Weighted by samples: 3 samples summing to 60 ms and one of 40 ms give 25 ms, where averaging
    // the lane means would give 30.
    o.mean_rtt_ms = rtt_samples ? rtt_sum / static_cast<double>(rtt_samples) / 1e6 : 0;
    for (auto& r : shared->lane_rates) {
        o.rate_sum += r.pacing_rate.load();
        o.bottleneck_sum += r.btl_bw.load();
    }
    o.rcvbuf_drops = lead.done_stats.rcvbuf_drops;
    o.cpu_s = lead.done_stats.cpu_s;
    o.stalls = lead.done_stats.stalls;
    o.stall_ms = lead.done_stats.stall_ms;
    o.resumed_bytes = lead.resumed_bytes;
    o.accept_limit = lead.accept_limit;
    o.finished = lead.finished;
    o.verified = lead.verified;
    if (const std::string* digest = source_digest(lead.source_hash)) o.source_hash = *digest;
    o.receiver_hash = lead.peer_hash;

    // Checked before the close result, so a hash mismatch is the error reported when both apply;
    // the filled outcome is then dropped.
    if (o.verified == Verified::Different)
        return farewell.finish(
            fail("the file hash on the receiver does not match the source (source " +
                 hash_or_unknown(o.source_hash) + ", receiver " + hash_or_unknown(o.receiver_hash) +
                 ")"));
    // A Close that said "not ok" never counts as success, compared hashes or not.
    if (lead.close_ok && !*lead.close_ok)
        return farewell.finish(
            fail("the transfer was not confirmed: " +
                 lead.close_reason.value_or("the receiver did not take the item")));
    return farewell.finish(std::move(o));
}

}  // namespace vantoro::engine
