/*
 * Carries one received item from the sender's offer to the end of the session round. Messages
 * record facts such as the size, the sender's hash or the close; the work step moves on once all
 * blocks are here and the file check has a result; the tick applies the timeouts and reports
 * progress. The phase runs from Idle through Receiving and CheckingFile to AwaitingConfirm, or
 * directly to Closing if the sender's hash already matched and the sink was committed. A close
 * leads to Lingering unless the phase is already Closing.
 */
#include "receiver/item_control.hpp"

#include <algorithm>
#include <utility>

#include "data/item_offer.hpp"
#include "debug.hpp"
#include "platform/process_cpu.hpp"
#include "platform/udp_stats.hpp"
#include "ranges/received_ranges.hpp"
#include "receiver/acks.hpp"
#include "util/check_failed.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/features.hpp"
#include "vantoro/proto/peer_text.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// An error already on the lane is kept; a failure to queue does not replace it.
void queue_or_fail(ReceiveLane& lane, const proto::Msg& m) {
    if (auto q = queue_control_msg(lane.conn, m); !q && !lane.lane_error)
        lane.lane_error = std::move(q).error();
}

// The ranges a resume reports: at most the 40 longest, in order of start.
RangeList longest_ranges(RangeList have) {
    if (have.size() <= kMaxHaveRanges) return have;
    // The stable sort lets ranges of equal length keep their given order, so the earlier ones
    // survive the cut.
    std::stable_sort(have.begin(), have.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.len() > b.len(); });
    have.resize(kMaxHaveRanges);
    std::sort(have.begin(), have.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    return have;
}

// Opens the sink, fills in the shared counts and answers with an Accept. item_open is set only
// after the size, the done bits, the lane writers and the first limit are in place, so a lane that
// sees it finds them ready.
void accept_offer(ReceiveLane& lane, ReceiveLeadContext& lead, const proto::msg::Offer& offer,
                  uint64_t now) {
    ReceiveShared& s = *lane.shared;
    ItemOffer request = item_request_for(offer);
    request.name = offer.name;
    auto sink = lead.handler->open_sink_once(request);
    if (!sink) {
        queue_or_fail(lane, proto::reject_for_peer(sink.error().to_string(),
                                                   control_message_room(lane.conn)));
        lane.lane_error = std::move(sink).error();
        return;
    }
    lead.sink = std::move(*sink);
    lead.description = lead.sink->describe();
    lead.item_name = offer.name;
    lead.offer_mode = offer.mode;
    lead.tree = offer.tree;

    std::vector<proto::PnRange> have_blocks;
    if (offer.size) {
        uint64_t size = *offer.size;
        uint64_t blocks = ceil_div(size, s.block_size);
        s.item_size.store(size);
        s.block_count.store(blocks);
        s.done_bits.ensure_blocks(blocks);
        // The done bits are set from the same shortened list the Accept carries, so a range cut
        // from the list also counts as missing here and is waited for.
        have_blocks = byte_ranges_to_blocks(longest_ranges(lead.sink->have()), s.block_size, size);
        uint64_t count = 0, bytes = 0;
        for (const auto& r : have_blocks) {
            for (uint64_t b = r.first; b <= r.last; ++b) {
                // A bit that was already set is skipped, so overlapping ranges count a block once.
                // The last block adds just its real length: with 250 bytes in blocks of 100, block
                // 2 adds 50.
                if (s.done_bits.set(b)) continue;
                ++count;
                bytes += std::min(s.block_size, size - b * s.block_size);
            }
        }
        s.blocks_done.store(count);
        s.bytes_done.store(bytes);
        lead.start_bytes = bytes;
    } else {
        // Without a size the counts stay unknown until the end-of-data message gives them, and
        // nothing is reported as already held.
        s.item_size.store(kUnknown);
        s.block_count.store(kUnknown);
    }
    for (auto& tx : lead.setup_senders)
        tx.send(LaneSetup{lead.sink->lane_writer(), lead.sink->written_bytes_counter()});
    lead.item_phase = ItemPhase::Receiving;
    lead.item_started_at = now;
    // Must come before first_send_limit, which reads this ceiling to cap the limit.
    s.limit_ceiling.store(lead.sink->send_ceiling());
    uint64_t limit = first_send_limit(s, lead.sink->written_bytes(), now);
    lane.last_limit = limit;
    s.item_open.store(true);
    proto::msg::Accept accept;
    accept.file_id = 0;
    accept.max_data = limit;
    for (const auto& r : have_blocks) accept.have.emplace_back(r.first, r.last);
    queue_or_fail(lane, accept);
    if (lead.local_fill) {
        // Until messages need a size known from the offer, an item that is no tree and a peer with
        // the feature. With the mode off, local fills are still taken in.
        lead.until_mode = offer.size && !offer.tree &&
                          proto::has_feature(lane.conn.peer_features, proto::kFeatureUntil);
        std::lock_guard lk(lead.local_fill->lock);
        lead.local_fill->mode = lead.until_mode ? UntilMode::On : UntilMode::Off;
    }
}

// Compares the sender's hash with our check as soon as both are known.
void compare_late_hash(ReceiveLeadContext& lead) {
    // A sender's hash that comes before the local result returns here and is compared in
    // finish_check. One that comes later is compared here, against the byte count finish_check
    // noted. The mismatch flag is only ever raised here.
    if (!lead.local_hash || !lead.sender_hash) return;
    if (lead.sender_bytes != lead.done_bytes || *lead.sender_hash != *lead.local_hash)
        lead.mismatch = true;
}

void on_close(ReceiveLane& lane, ReceiveLeadContext& lead, const proto::msg::Close& close,
              uint64_t now) {
    lead.close_ok = close.ok;
    lead.verified = close.verified;
    lead.close_received = close.ok;
    if (lead.sink) {
        // A good close commits unless a mismatch is known. If the commit fails, the function
        // returns before the linger phase is set.
        if (close.ok && !lead.mismatch) {
            if (auto c = lead.sink->commit(lead.offer_mode); !c) {
                lane.lane_error = std::move(c).error();
                take_back_last_message(lane.conn);
                return;
            }
            lead.committed = true;
        } else {
            lead.sink->stop_checkpoints();
            // The sender says the copy is good, but its own hash differs from
            // what we wrote: the file is not kept, and that is a failure, not
            // a finished transfer.
            if (close.ok && !lane.lane_error)
                lane.lane_error =
                    CheckFailed("the file check failed: its BLAKE3 hash differs from the sender's");
        }
    }
    // Closing keeps its own deadline. Otherwise the linger is four times the time since phase_at,
    // held between 1 and 3 seconds: half a second gives 2 seconds, and 100 ms gives 1.
    if (lead.item_phase != ItemPhase::Closing) {
        lead.item_phase = ItemPhase::Lingering;
        uint64_t since = now > lead.phase_at ? now - lead.phase_at : 0;
        lead.phase_deadline = now + std::min(std::max(4 * since, kSec), 3 * kSec);
    }
}

// Blocks filled locally since the last look.
void take_local_fills(ReceiveLeadContext& lead, ReceiveShared& s) {
    uint64_t size = s.item_size.load();
    RangeList fresh;
    {
        std::lock_guard lk(lead.local_fill->lock);
        // Swapping takes the whole list while holding the lock only briefly; the sink calls and
        // merging below run without it.
        fresh.swap(lead.local_fill->filled);
    }
    uint64_t count = 0, bytes = 0;
    for (ByteRange r : fresh) {
        r.end = std::min(r.end, size);
        if (r.start >= r.end) continue;
        lead.sink->mark_received(r.start, r.end);
        // Merge into the sorted, joined list of filled ranges.
        auto& list = lead.filled;
        // Finds the first range that ends at or after r.start, so touching ranges join as well:
        // adding 100-200 to 0-100 and 200-300 leaves the single range 0-300.
        auto it = std::lower_bound(list.begin(), list.end(), r.start,
                                   [](const ByteRange& a, uint64_t v) { return a.end < v; });
        ByteRange merged = r;
        auto first = it;
        while (it != list.end() && it->start <= merged.end) {
            merged.start = std::min(merged.start, it->start);
            merged.end = std::max(merged.end, it->end);
            ++it;
        }
        it = list.erase(first, it);
        list.insert(it, merged);
        // Only blocks touched by this fill can have become complete, but they are tested against
        // the merged range. With blocks of 100, a fill of 0-50 completes nothing, and 50-100 after
        // it completes block 0.
        for (uint64_t b = r.start / s.block_size; b <= (r.end - 1) / s.block_size; ++b) {
            uint64_t bs = b * s.block_size;
            uint64_t be = std::min(size, bs + s.block_size);
            if (bs < merged.start || be > merged.end) continue;
            // Blocks that already arrived by another way are not counted twice, which keeps
            // blocks_done comparable with block_count.
            if (s.done_bits.set(b)) continue;
            ++count;
            bytes += be - bs;
        }
    }
    s.bytes_done.fetch_add(bytes);
    s.blocks_done.fetch_add(count);
    // Read from the sink after the fills were marked, so the counter handed back includes them.
    uint64_t counter = lead.sink->received_prefix();
    std::lock_guard lk(lead.local_fill->lock);
    lead.local_fill->counter = counter;
}

// Sends an Until once the last filled range reaches the item's end. With blocks of 100, a range
// from 350 to the end and a position of 420, the block is 5; rounding up leaves the partly covered
// block 4 to the sender. Another goes out only for a lower block number.
void maybe_send_until(ReceiveLane& lane, ReceiveLeadContext& lead, ReceiveShared& s) {
    if (lead.filled.empty()) return;
    uint64_t position;
    {
        std::lock_guard lk(lead.local_fill->lock);
        position = lead.local_fill->position;
    }
    uint64_t size = s.item_size.load();
    const ByteRange& last = lead.filled.back();
    if (position == kUnknown || last.end < size) return;
    uint64_t b = ceil_div(std::max(position, last.start), s.block_size);
    if (b < lead.last_until && b < s.block_count.load()) {
        queue_or_fail(lane, proto::msg::Until{0, b});
        lead.last_until = b;
    }
}

// Compares the hashes if both are known, commits on a match, and queues the Done. The commit comes
// first because Done reports it; if it fails, the error is returned and no Done is queued.
Result<void> finish_check(ReceiveLane& lane, ReceiveLeadContext& lead, uint64_t now) {
    ReceiveShared& s = *lane.shared;
    lead.local_hash = *lead.check_result;
    lead.check_seconds = static_cast<double>(lead.check_done_at - lead.item_started_at) / 1e9;
    uint64_t errors = udp_receive_errors();
    // Counts errors since the base reading, or 0 if the counter now stands below it.
    lead.rcvbuf_drops = errors > lead.rcvbuf_base ? errors - lead.rcvbuf_base : 0;
    lead.cpu_seconds = process_cpu_seconds();
    uint64_t stalls = lane.stalls;
    double stall_ms = lane.stall_ms;
    for (const auto& t : lead.lane_totals) {
        stalls += t.stalls;
        stall_ms += t.stall_ms;
    }
    uint64_t bytes = s.bytes_done.load();
    lead.done_bytes = bytes;
    bool committed = false;
    if (lead.local_hash && lead.sender_hash) {
        if (bytes != lead.sender_bytes || *lead.local_hash != *lead.sender_hash) {
            lead.mismatch = true;
        } else {
            VT_TRY(lead.sink->commit(lead.offer_mode));
            lead.verified = true;
            lead.close_ok = true;
            lead.committed = true;
            committed = true;
        }
    }
    proto::msg::Done done{bytes,  lead.local_hash, committed, lead.rcvbuf_drops, lead.cpu_seconds,
                          stalls, stall_ms};
    VT_TRY(queue_control_msg(lane.conn, done));
    // The deadline set below ends the Closing phase; AwaitingConfirm goes by its own idle and
    // silence limits in receive_item_tick.
    lead.item_phase = committed ? ItemPhase::Closing : ItemPhase::AwaitingConfirm;
    lead.phase_at = now;
    lead.phase_deadline = now + 2 * kSec;
    return {};
}

}  // namespace

void handle_item_message(ReceiveLane& lane, ReceiveLeadContext& lead, const proto::Msg& m,
                         uint64_t now) {
    ReceiveShared& s = *lane.shared;
    if (auto* offer = std::get_if<proto::msg::Offer>(&m)) {
        // An offer is taken only in Idle, so a repeated one cannot open a second sink or reset the
        // counts.
        if (lead.item_phase != ItemPhase::Idle) return;
        // Block numbers on both sides must mean the same bytes, so a different block size is
        // rejected before a sink is opened.
        if (offer->block != s.block_size) {
            queue_or_fail(
                lane, proto::reject_for_peer("block size " + std::to_string(offer->block) +
                                                 " does not match " + std::to_string(s.block_size),
                                             control_message_room(lane.conn)));
            lane.lane_error = Error("block size mismatch");
            return;
        }
        return accept_offer(lane, lead, *offer, now);
    }
    if (auto* eof = std::get_if<proto::msg::Eof>(&m)) {
        // The block count must be the byte count rounded up: 250 bytes in blocks of 100 need
        // exactly 3. Anything else becomes a lane error and leaves the stored size alone.
        if (eof->blocks == ceil_div(eof->bytes, s.block_size)) {
            s.item_size.store(eof->bytes);
            s.done_bits.ensure_blocks(eof->blocks);
            // Stored last, so a lane that sees the count known also finds the size and enough done
            // bits.
            s.block_count.store(eof->blocks);
        } else {
            lane.lane_error = Error("bad end-of-data message (" + std::to_string(eof->blocks) +
                                    " blocks, " + std::to_string(eof->bytes) + " bytes)");
        }
        return;
    }
    if (auto* hash = std::get_if<proto::msg::Hash>(&m)) {
        lead.sender_bytes = hash->bytes;
        lead.sender_hash = hash->blake3;
        compare_late_hash(lead);
        return;
    }
    if (auto* close = std::get_if<proto::msg::Close>(&m)) return on_close(lane, lead, *close, now);
}

// Does the work that no message triggers: refreshes the send ceiling, takes in local fills, starts
// the check once the blocks are complete, and polls it. An error returned here ends the work at
// that step.
Result<void> item_work(ReceiveLane& lane, ReceiveLeadContext& lead, uint64_t now) {
    ReceiveShared& s = *lane.shared;
    if (lead.item_phase == ItemPhase::Receiving) {
        // Lifted once the sink can place what comes; the lanes' next window
        // updates grant the rest.
        s.limit_ceiling.store(lead.sink->send_ceiling());
        bool sized = s.block_count.load() != kUnknown && s.item_size.load() != kUnknown;
        if (lead.local_fill && sized) {
            take_local_fills(lead, s);
            if (lead.until_mode) maybe_send_until(lane, lead, s);
        }
        uint64_t count = s.block_count.load();
        if (count != kUnknown && s.blocks_done.load() >= count) {
            if (debug_enabled())
                debug_line("receiver: all " + std::to_string(s.blocks_done.load()) +
                           " blocks here");
            if (lane.since_ack > 0) VT_TRY(send_ack(lane, lane_written_count(lane, &lead), now));
            {
                // The lanes are woken before the join, since a thread waiting on its socket could
                // hold it up.
                std::lock_guard lk(s.address_lock);
                (void)wake_lane_sockets(s.lane_addresses);
            }
            VT_TRY(join_lane_threads(lead));
            lead.setup_senders.clear();
            // Comes after the join, so the lane threads have stopped using their sink writers when
            // the final check begins.
            VT_TRY(lead.sink->begin_finish(lead.start_verify, lead.start_fsync));
            lead.item_phase = ItemPhase::CheckingFile;
        }
    }
    if (lead.item_phase == ItemPhase::CheckingFile) {
        // The result is kept across calls, so finish is not polled again while the sender's hash
        // is awaited.
        if (!lead.check_result) {
            if (auto polled = lead.sink->finish()) {
                if (!*polled) return std::unexpected(std::move(*polled).error());
                lead.check_result = std::move(**polled);
                lead.check_done_at = now;
            }
        }
        // Waits up to 60 ms for the sender's hash, so that a match can be committed and reported
        // in one Done. With a result at 1000 ms and no hash by 1060 ms, Done goes out uncommitted.
        if (lead.check_result && (lead.sender_hash || now >= lead.check_done_at + 60 * kMs))
            VT_TRY(finish_check(lane, lead, now));
    }
    return {};
}

ProgressPhase progress_phase(const ReceiveLeadContext& lead) {
    switch (lead.item_phase) {
        case ItemPhase::CheckingFile:
            return ProgressPhase::Checking;
        case ItemPhase::AwaitingConfirm:
            return ProgressPhase::AwaitingConfirm;
        case ItemPhase::Closing:
        case ItemPhase::Lingering:
            return ProgressPhase::Closing;
        default:
            return ProgressPhase::Moving;
    }
}

Result<RoundEnd> receive_item_tick(ReceiveLane& lane, ReceiveLeadContext& lead, uint64_t now) {
    ReceiveShared& s = *lane.shared;
    switch (lead.item_phase) {
        case ItemPhase::AwaitingConfirm: {
            // idle_since notes the first tick on which the control channel has nothing pending and
            // is not moved afterwards.
            if (!control_busy(lane.conn) && !lead.idle_since) lead.idle_since = now;
            bool idle = lead.idle_since && now - *lead.idle_since > 5 * kSec;
            bool silent = now > lane.conn.last_recv_at && now - lane.conn.last_recv_at > 30 * kSec;
            // Without a close from the sender, the receiver decides alone after 5 idle seconds or
            // 30 silent ones: a known mismatch fails, anything else is committed.
            if (idle || silent) {
                if (!lead.sink) return RoundEnd::Stop;
                if (lead.mismatch) {
                    lead.sink->stop_checkpoints();
                    return fail("the file check failed: its BLAKE3 hash differs from the sender's");
                }
                VT_TRY(lead.sink->commit(lead.offer_mode));
                lead.committed = true;
                return RoundEnd::Stop;
            }
            break;
        }
        case ItemPhase::Closing:
            // Closing may end early once the control channel is quiet, while Lingering below waits
            // out its deadline.
            if (!control_busy(lane.conn) || now >= lead.phase_deadline) return RoundEnd::Stop;
            break;
        case ItemPhase::Lingering:
            if (now >= lead.phase_deadline) return RoundEnd::Stop;
            break;
        default:
            break;
    }
    // Before an offer is accepted there is no sink or item name to report on, and the checkpoint
    // below uses the sink without a null check.
    if (lead.item_phase == ItemPhase::Idle) return RoundEnd::Continue;
    ProgressTick tick;
    tick.now = now;
    tick.phase = progress_phase(lead);
    if (lead.item_phase == ItemPhase::Receiving) {
        lead.sink->checkpoint(now);
    } else if (lead.item_phase == ItemPhase::CheckingFile) {
        uint64_t size = s.item_size.load();
        auto c = lead.sink->hashed_bytes();
        if (size != kUnknown && size > 0 && c) {
            // Capped at the size, so the percentage cannot pass 100: 250 of 1000 bytes gives 25.
            // The peer is told at most once a second, the local observer on every tick.
            uint64_t done = std::min(*c, size);
            if (now - lead.last_checking_at >= kSec &&
                proto::has_feature(lane.conn.peer_features, proto::kFeatureCheckProgress)) {
                queue_or_fail(lane, proto::msg::Checking{done});
                lead.last_checking_at = now;
            }
            tick.check_percent = done * 100 / size;
        }
    }
    // The start is announced once, on the first tick after acceptance, and before any progress so
    // that observers know the name first.
    if (!lead.progress_started) {
        uint64_t size = s.item_size.load();
        lead.progress->item_started(lead.item_name,
                                    size == kUnknown ? std::nullopt : std::optional(size), now);
        lead.progress_started = true;
    }
    tick.done = lead.sink ? lead.sink->received_bytes() : 0;
    lead.progress->progressed(tick);
    return RoundEnd::Continue;
}

}  // namespace vantoro::engine
