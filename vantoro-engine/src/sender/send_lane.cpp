/*
 * Drives one sending lane from setup to its final totals. Each pass of the loop reads what
 * arrived, checks errors and timeouts, sends control packets, then sends paced bursts of data and
 * waits for the next deadline or for input. Lanes share the done blocks, the receiver's limit and
 * the stop flag; the lane given a lead context also handles the item messages, the source hash and
 * the closing exchange. Data flows only after the receiver's Accept, and a lane that cannot send
 * marks itself stalled until an ACK, a resend, a probe timeout or a higher limit frees it.
 */
#include "sender/send_lane.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "conn/lane_packets.hpp"
#include "platform/lane_thread.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {

namespace {

// While the reader has nothing ready, the pause doubles from 0.2 ms up to 10 ms; a new chunk sets
// it back to the start.
constexpr uint64_t kBackoffStartNs = 200'000;
constexpr uint64_t kBackoffMaxNs = 10 * kMs;
constexpr uint64_t kWaitMaxNs = 50 * kMs;
constexpr uint64_t kQuietWaitMaxNs = 300'000;
// Bounds the sending in one pass, so that ACKs and control messages get their turn.
constexpr uint64_t kBurstsPerPass = 8;
// What one burst carries: a quarter millisecond of the pacing rate.
constexpr uint64_t kBurstSpanNs = 250'000;
constexpr double kBurstSpanS = static_cast<double>(kBurstSpanNs) / 1e9;
// Without segment batching a burst is still gathered in one buffer, but sent as separate
// datagrams.
constexpr size_t kPlainBurstCapacity = 32;

// The full size of a data datagram, which is also the distance between slots in the burst buffer.
uint64_t datagram_len(const SendLane& lane) {
    return lane.shared->block_size + proto::kDataPacketOverhead;
}

// ---- receiving ----

// The replay window over the peer's packet numbers: false for a repeat or a
// number too far below the highest.
bool replay_check(SendLane& lane, uint64_t pn) {
    // Bit d of the window stands for the highest number minus d. With 100 as the highest, packet
    // 97 tests bit 3.
    if (lane.replay_highest && pn <= *lane.replay_highest) {
        uint64_t d = *lane.replay_highest - pn;
        // A shift of 128 or more is undefined, so 0 stands in for it and the next line refuses the
        // number.
        unsigned __int128 bit = static_cast<unsigned __int128>(1) << (d < 128 ? d : 0);
        if (d >= 128 || (lane.replay_bits & bit)) return false;
        lane.replay_bits |= bit;
        return true;
    }
    // Going from 100 to 103 shifts the window by 3, which leaves 100 at bit 3 and puts 103 at bit
    // 0. The first packet ever counts as a shift of 128 and starts with an empty window.
    uint64_t shift = lane.replay_highest ? pn - *lane.replay_highest : 128;
    lane.replay_bits = shift >= 128 ? 0 : lane.replay_bits << shift;
    lane.replay_bits |= 1;
    lane.replay_highest = pn;
    return true;
}

// The blocks of an inclusive block range as byte range of the item.
ByteRange block_bytes(const SendShared& s, uint64_t first, uint64_t last) {
    // The item's last block may be short, hence the cap: with 1000-byte blocks and a size of 2500,
    // blocks 1 to 2 are bytes 1000 to 2500.
    return {first * s.block_size, std::min(s.size, (last + 1) * s.block_size)};
}

void on_accept(SendLane& lane, LeadLaneContext& lead, const proto::msg::Accept& a, uint64_t now) {
    SendShared& s = *lane.shared;
    // A repeated Accept changes nothing; applying it again would reset the clocks and the limit in
    // mid-transfer.
    if (s.accepted.load()) return;
    s.send_limit.store(a.max_data);
    lead.accept_limit = a.max_data;
    // The ranges are checked before any block is marked, so a bad list leaves no block marked
    // done.
    for (const auto& [first, last] : a.have) {
        if (first > last || last >= s.block_count) {
            lane.lane_error = Error("the receiver claims blocks " + std::to_string(first) + "-" +
                                    std::to_string(last) + " of " + std::to_string(s.block_count));
            return;
        }
    }
    RangeList list;
    SendShared::DoneTally held;
    for (const auto& [first, last] : a.have) {
        for (uint64_t b = first; b <= last; ++b) s.mark_block_done(b, held);
        list.push_back(block_bytes(s, first, last));
    }
    s.add_done(held);
    // Read right after the held blocks are added, so it covers just what the receiver had from
    // before.
    lead.resumed_bytes = s.bytes_done.load();
    lead.source->skip_ranges(list);
    lead.skip_list = std::move(list);
    lane.item_started_at = now;
    lane.next_send_at = now;
    lane.rec.last_ack_at = now;
    // Set last, because the other lanes begin sending once they see it and must then find the
    // limit and the done blocks in place.
    s.accepted.store(true);
}

// Finishes the source's digest and keeps it with the lead lane; a failure is handed back to the
// caller.
Result<void> take_source_hash(SendLane&, LeadLaneContext& lead) {
    auto digest = lead.source->finish();
    if (!digest) return std::unexpected(std::move(digest).error());
    lead.source_hash = source_hash_of(std::move(*digest));
    return {};
}

void on_done(SendLane& lane, LeadLaneContext& lead, const proto::msg::Done& d, uint64_t now) {
    SendShared& s = *lane.shared;
    // Statistics are taken from a repeated Done as well, but the rest runs only until the lane
    // starts waiting for its Close to be acknowledged.
    lead.done_stats = {d.rcvbuf_drops, d.cpu_s, d.stalls, d.stall_ms};
    if (lead.close_sent) return;
    // The comparison below needs our digest, which the main loop may not have collected yet.
    if (lead.source_hash_pending()) {
        if (auto r = take_source_hash(lane, lead); !r) {
            lane.lane_error = std::move(r).error();
            return;
        }
    }
    bool ok = d.bytes == s.size;
    std::optional<std::string> reason;
    if (!ok)
        reason = "size mismatch: sent " + std::to_string(s.size) + ", received " +
                 std::to_string(d.bytes);
    bool digests_equal = false;
    const std::string* ours = source_digest(lead.source_hash);
    // Digests are compared only when both sides have one; otherwise the sizes alone decide.
    if (ours && d.blake3) {
        digests_equal = *ours == *d.blake3;
        lead.verified = digests_equal ? Verified::Equal : Verified::Different;
        if (!digests_equal) {
            ok = false;
            reason = "hash mismatch";
        }
    }
    lead.peer_hash = d.blake3;
    // Counting all blocks as done is what lets the other lanes leave their loops.
    s.blocks_done.store(s.block_count);
    s.bytes_done.store(s.size);
    proto::msg::Close close{ok, reason, digests_equal && d.bytes == s.size};
    if (auto q = queue_control_msg(lane.conn, close); !q) {
        lane.lane_error = std::move(q).error();
        return;
    }
    lead.close_ok = ok;
    lead.close_reason = reason;
    lead.close_queued_at = now;
    // With equal digests and the file committed there is nothing left to wait for: the main loop
    // sends the queued Close in the same pass and then returns.
    if (digests_equal && d.committed) {
        lead.finished = true;
        lead.lane0_done = true;
    } else {
        lead.close_sent = true;
        // Eight round trips, held between 2 s and 10 s: an srtt of 100 ms gives 2 s, one of 500 ms
        // gives 4 s.
        uint64_t wait = std::max(std::min(8 * lane.rec.srtt, 10'000 * kMs), 2'000 * kMs);
        lead.close_deadline = now + wait;
    }
}

void on_until(SendLane& lane, LeadLaneContext& lead, const proto::msg::Until& u) {
    SendShared& s = *lane.shared;
    // The cut can only move down; an equal or higher block is ignored, as is anything before the
    // Accept.
    if (!s.accepted.load() || u.block >= lead.until_block) return;
    // Blocks from the previous cut on were already marked, so only the stretch below it is walked.
    uint64_t end = std::min(s.block_count, lead.until_block);
    SendShared::DoneTally skipped;
    for (uint64_t b = u.block; b < end; ++b) s.mark_block_done(b, skipped);
    s.add_done(skipped);
    lead.until_block = u.block;
    // With a size of 10,000 and a cut at 6000, a range 5000-7000 becomes 5000-10,000, while a list
    // ending at 4000 gains the new range 6000-10,000. This relies on the list being in ascending
    // order.
    uint64_t cut = std::min(s.size, u.block * s.block_size);
    auto& list = lead.skip_list;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ByteRange& r) { return r.start >= cut; }),
               list.end());
    if (!list.empty() && list.back().end >= cut)
        list.back().end = s.size;
    else
        list.push_back({cut, s.size});
    lead.source->skip_ranges(list);
}

// Hands each item message to its handler; message types not named here are dropped.
void on_item_message(SendLane& lane, LeadLaneContext& lead, const proto::Msg& m, uint64_t now) {
    if (auto* a = std::get_if<proto::msg::Accept>(&m)) return on_accept(lane, lead, *a, now);
    if (auto* d = std::get_if<proto::msg::Done>(&m)) return on_done(lane, lead, *d, now);
    if (auto* u = std::get_if<proto::msg::Until>(&m)) return on_until(lane, lead, *u);
    if (auto* c = std::get_if<proto::msg::Checking>(&m)) {
        lead.checking = true;
        lead.checked_bytes = c->done;
    }
}

void on_ack(SendLane& lane, std::span<const uint8_t> payload, uint64_t now) {
    auto fields = proto::decode_ack(payload, lane.ack_ranges);
    if (!fields) {
        ++lane.conn.bad_packets;
        return;
    }
    // Numbers from next_pn on were never sent, and apply_ack expects a largest number that was.
    if (fields->largest_pn >= lane.conn.next_pn) return;
    Recovery& r = lane.rec;
    AckApplied applied =
        apply_ack(r, *lane.shared, now, fields->largest_pn, fields->ack_delay_us, lane.ack_ranges);
    lane.shared->raise_send_limit(fields->send_limit);
    // The ACK may have freed room under the in-flight limit, so the lane tries again and marks
    // itself stalled anew if it still cannot send.
    lane.stalled = false;
    // The 32-bit microsecond clock wraps, so the signed difference decides: from 0xFFFFFFF0 to
    // 0x10 is 32 forward and therefore fresh.
    bool fresh = !lane.receiver_clock_last ||
                 static_cast<int32_t>(fields->receiver_clock_us - *lane.receiver_clock_last) >= 0;
    // An ACK overtaken by a newer one has still settled its packets above, but its older figures
    // are kept from the rate control.
    if (!fresh) return;
    lane.receiver_clock_last = fields->receiver_clock_us;
    TarnelAck ack;
    // The smoothed round trip is passed on as at least 1 ms; before any sample both figures are
    // the initial 300 ms.
    ack.srtt_ns = r.has_rtt_sample ? std::max<uint64_t>(r.srtt, kMs) : kInitialRttNs;
    ack.min_rtt_ns = r.has_rtt_sample ? r.min_rtt : kInitialRttNs;
    ack.newly_acked = applied.newly_acked;
    ack.newly_lost = applied.newly_lost;
    ack.receiver_clock_us = fields->receiver_clock_us;
    ack.bytes_received = fields->bytes_received;
    // Without data packets in the ACK there is no one-way delay to report, so the field keeps its
    // default.
    if (fields->data_packets > 0) ack.one_way_us = fields->min_one_way_us;
    ack.sample_time = applied.sample_sent_at.value_or(0);
    tarnel_on_ack(lane.tarnel, now, ack);
}

void handle_datagram(SendLane& lane, LeadLaneContext* lead, std::span<uint8_t> datagram,
                     uint64_t now) {
    auto opened = open_lane_datagram(lane.conn, datagram);
    if (!opened) {
        ++lane.conn.bad_packets;
        return;
    }
    // Comes after opening, so a datagram that fails to open cannot move the replay window or count
    // as a sign of life.
    if (!replay_check(lane, opened->header.pn)) return;
    lane.conn.last_recv_at = now;
    auto kind = static_cast<proto::PacketKind>(opened->header.kind);
    if (kind == proto::PacketKind::Control) {
        auto m = take_control_message(lane.conn, opened->payload, lane.lane_error);
        // Lanes without a lead context still take the control message in, but do not act on an
        // item message.
        if (m && lead) on_item_message(lane, *lead, *m, now);
    } else if (kind == proto::PacketKind::Ack) {
        on_ack(lane, opened->payload, now);
    }
}

// Every batch is stamped when it was read: a pass can take long on a busy
// machine, and an ACK stamped with the pass's start would give a round trip
// shorter than the path's, which shrinks the in-flight limit.
Result<void> receive_pass(SendLane& lane, LeadLaneContext* lead, RecvPool& pool) {
    for (;;) {
        size_t n = VT_TRY(udp_recv_batch(lane.conn.socket, pool));
        const uint64_t now = lane.conn.socket.clock->now_ns();
        for (size_t i = 0; i < n; ++i) handle_datagram(lane, lead, pool.datagram(i), now);
        // A pool that was not filled means the socket had no more to give; a full one is followed
        // by another read.
        if (pool.filled < pool.count) return {};
    }
}

// ---- sending ----

struct Picked {
    uint64_t block = 0;
    bool resend = false;
};

// The next block to send: a resend first, then the chunk in hand, then a new
// chunk while the receiver's limit allows it.
Result<std::optional<Picked>> pick_block(SendLane& lane) {
    SendShared& s = *lane.shared;
    // A block may have been acknowledged since it was queued, so done ones are dropped here.
    while (auto b = next_resend(lane.rec)) {
        if (!s.done_bits.test(*b)) return Picked{*b, true};
    }
    for (;;) {
        if (lane.chunk_active && lane.chunk_next < lane.chunk_end) {
            uint64_t b = lane.chunk_next++;
            // The flag is raised as soon as the item's last block is taken, whether it is then
            // sent or skipped.
            if (lane.chunk_next == lane.chunk_end && lane.chunk_end == s.block_count)
                s.end_reached.store(true);
            if (s.done_bits.test(b)) {
                // A block already done uses none of the receiver's limit, so its bytes are given
                // back.
                s.bytes_handed_out.fetch_sub(s.block_len(b));
                continue;
            }
            return Picked{b, false};
        }
        lane.chunk_active = false;
        uint64_t limit = s.send_limit.load();
        // The limit is tested for a whole chunk before one is requested, so the blocks of a chunk
        // in hand need no further check.
        if (s.bytes_handed_out.load() + kChunkBlocks * s.block_size > limit) {
            lane.stalled = true;
            // The limit seen now is remembered, and the main loop ends the stall once the shared
            // limit has risen above it.
            lane.stall_limit = limit;
            return std::optional<Picked>();
        }
        NextChunk next = VT_TRY(lane.reader->next_chunk());
        switch (next.kind) {
            case NextChunk::Kind::Chunk: {
                uint64_t first = next.chunk.first_block;
                uint64_t start = first * s.block_size;
                // The last chunk can reach past the item: 4 blocks of 1000 bytes from 0 in a
                // 2500-byte item count as 2500.
                uint64_t bytes = std::min(next.chunk.block_count * s.block_size,
                                          s.size > start ? s.size - start : 0);
                s.bytes_handed_out.fetch_add(bytes);
                lane.chunk_active = true;
                lane.chunk_next = first;
                lane.chunk_end = first + next.chunk.block_count;
                lane.backoff = kBackoffStartNs;
                continue;
            }
            case NextChunk::Kind::NoneReady:
                // A passing shortage, answered with a short backoff and not with a stall.
                lane.reader_not_ready = true;
                return std::optional<Picked>();
            case NextChunk::Kind::Exhausted:
                s.end_reached.store(true);
                // No new blocks are left, so the lane rests until an ACK, a resend or a probe
                // timeout gives it work.
                lane.stalled = true;
                lane.stall_limit = s.send_limit.load();
                return std::optional<Picked>();
        }
    }
}

// Undoes the latest pick only: stepping chunk_next back is right as long as no other block was
// picked in between.
void put_back(SendLane& lane, const Picked& p) {
    if (p.resend)
        queue_retransmit(lane.rec, *lane.shared, p.block);
    else
        lane.chunk_next = p.block;
}

Result<void> send_bursts(SendLane& lane) {
    SendShared& s = *lane.shared;
    const uint64_t d = datagram_len(lane);
    for (uint64_t burst = 0; burst < kBurstsPerPass; ++burst) {
        // The pacing gate: no burst starts before its time, and a lane behind its schedule may
        // send several in a row.
        if (lane.conn.socket.clock->now_ns() < lane.next_send_at) break;
        // At 400,000,000 bytes per second a quarter millisecond carries 100,000 bytes, or 67
        // packets of 1500 bytes on the wire; a burst capacity of 32 cuts that to 32.
        double pace = tarnel_pacing_rate(lane.tarnel);
        double want =
            std::ceil(pace * kBurstSpanS / static_cast<double>(s.block_size + kWireOverhead));
        // Compared as a double first, because converting a value too large for the integer type is
        // undefined.
        uint64_t n = want >= static_cast<double>(lane.burst_capacity)
                         ? lane.burst_capacity
                         : static_cast<uint64_t>(want > 0 ? want : 0);
        // Even at a very low rate a burst carries one packet, and the pacing step below makes up
        // for it with a longer gap.
        if (n == 0) n = 1;
        uint64_t rtt = lane.rec.has_rtt_sample ? lane.rec.min_rtt : lane.rec.srtt;
        uint64_t limit = tarnel_inflight_limit(lane.tarnel, rtt);
        uint64_t t = lane.conn.socket.clock->now_ns();
        uint32_t clock_us = static_cast<uint32_t>(t / 1000);
        uint64_t send_time = t;

        uint64_t built = 0;
        uint64_t burst_bytes = 0;
        size_t total = 0;
        while (built < n) {
            auto picked = VT_TRY(pick_block(lane));
            if (!picked) break;
            uint64_t len = s.block_len(picked->block);
            // Checked before the packet is built, so a refused block uses no packet number and can
            // simply be put back.
            if (lane.rec.inflight_bytes + len + kWireOverhead > limit) {
                if (lane.rec.probes > 0) {
                    // After a probe timeout a few packets may pass the limit, since a full window
                    // with no ACKs coming would otherwise block the lane for good.
                    --lane.rec.probes;
                } else {
                    put_back(lane, *picked);
                    // Only a burst that could send nothing is a stall; a shorter burst still goes
                    // out.
                    if (built == 0) {
                        lane.stalled = true;
                        lane.stall_limit = s.send_limit.load();
                    }
                    break;
                }
            }
            uint8_t* slot = lane.burst_buf.data() + built * d;
            uint64_t pn = lane.conn.next_pn;
            proto::encode_header(
                {pn, lane.conn.conn_id, static_cast<uint8_t>(proto::PacketKind::Data), 1},
                std::span(slot, proto::kHeaderLen));
            proto::write_data_fields(std::span(slot + proto::kHeaderLen, proto::kDataFieldsLen),
                                     {0, clock_us, picked->block});
            std::span<uint8_t> bytes(slot + proto::kHeaderLen + proto::kDataFieldsLen, len);
            uint64_t offset = picked->block * s.block_size;
            // A new block is sealed straight from the chunk the reader filled:
            // copying it into the burst first would touch every byte once more.
            std::optional<std::span<const uint8_t>> lent;
            // A resent block may belong to a chunk the reader has since replaced, so it is read
            // from the file.
            if (!picked->resend) lent = lane.reader->chunk_bytes_at(offset, len);
            if (!lent) {
                auto read = picked->resend ? lane.reader->read_file_at(offset, bytes)
                                           : lane.reader->read_chunk_at(offset, bytes);
                if (!read) return read;
            }
            // Advanced only after the read succeeded, so a failed read uses up no number; pn keeps
            // the value for the key and the record.
            ++lane.conn.next_pn;
            size_t packet_len = len + proto::kDataPacketOverhead;
            proto::seal_with_epoch_key(*lane.conn.seal_keys, pn, std::span(slot, packet_len),
                                       lent.value_or(std::span<const uint8_t>()));
            uint32_t wire = static_cast<uint32_t>(len + kWireOverhead);
            // Recorded under the same number the header carries, with the burst's start as its
            // send time.
            inflight_fill_gap(lane.rec, pn,
                              {picked->block, send_time, wire, InflightState::InFlight});
            lane.rec.inflight_bytes += wire;
            ++lane.sent;
            if (picked->resend) ++lane.resent;
            burst_bytes += wire;
            // Full slots before this one plus its own length: two slots of 1200 and a 700-byte
            // packet make 3100.
            total = built * d + packet_len;
            ++built;
            if (packet_len < d) break;  // only the last datagram of a burst may be short
        }
        if (lane.reader_not_ready) {
            lane.reader_not_ready = false;
            if (built == 0) {
                // Nothing was built, so the next attempt waits for the backoff; a burst that got
                // some packets is paced as usual.
                lane.next_send_at = send_time + lane.backoff;
                lane.backoff = std::min(2 * lane.backoff, kBackoffMaxNs);
            }
            // Tells the rate control that the reader, and not the path, held the sending back.
            note_app_limited(lane.tarnel);
        }
        if (built == 0) {
            lane.gather_ns = 0;
            lane.next_send_at = std::max(lane.next_send_at, lane.conn.socket.clock->now_ns());
            break;
        }
        // With batching the whole buffer goes down as segments of d bytes; otherwise the plain
        // call splits it.
        Result<void> sent = lane.batch > 1 ? udp_send_batch(lane.conn.socket, lane.conn.peer_addr,
                                                            lane.burst_buf.data(), total, true, d)
                                           : udp_send_plain(lane.conn.socket, lane.conn.peer_addr,
                                                            lane.burst_buf.data(), total, d);
        if (!sent) return sent;
        lane.wire_bytes += burst_bytes;
        lane.conn.last_send_at = lane.conn.socket.clock->now_ns();
        lane.gather_ns = 0;
        if (pace > 0) {
            const uint64_t step =
                static_cast<uint64_t>(static_cast<double>(burst_bytes) * 1e9 / pace);
            // Added to the planned time and not to the current one, so small delays are caught up.
            // 48,000 bytes at 400,000,000 per second move it by 0.12 ms.
            lane.next_send_at += step;
            // A full send that carried at most half the quarter millisecond the
            // rate asks for: the lane's next wait runs on until about a quarter
            // millisecond of bursts is due, and the burst loop sends them back
            // to back, each at or after its time, instead of sleeping before
            // each (a sleep costs more processor time than the send on some
            // systems). Where fewer than two sends fit in a quarter millisecond
            // the longer wait would only make the burst later.
            const bool capped =
                built == lane.burst_capacity && want > static_cast<double>(lane.burst_capacity);
            // With a step of 0.12 ms two sends fit into the quarter millisecond, so the gathering
            // time is 0.13 ms.
            if (capped && 2 * step <= kBurstSpanNs) lane.gather_ns = kBurstSpanNs - step;
        }
    }
    uint64_t t = lane.conn.socket.clock->now_ns();
    // A lane more than 2 ms late keeps 1 ms to catch up and writes off the rest: planned for 10 ms
    // and now at 15 ms, it counts 4 ms behind and resumes from 14 ms.
    if (lane.next_send_at + 2 * kMs < t) {
        lane.behind_ns += (t - kMs) - lane.next_send_at;
        lane.next_send_at = t - kMs;
        note_app_limited(lane.tarnel);
    }
    return {};
}

// ---- progress and waiting ----

void send_progress_tick(SendLane& lane, LeadLaneContext& lead, uint64_t now) {
    SendShared& s = *lane.shared;
    if (!s.accepted.load()) return;
    uint64_t limit = s.send_limit.load();
    // Progress follows the growth of the receiver's limit, not what was sent: with 100 bytes
    // resumed and the limit raised from 500 to 800, 400 are shown.
    uint64_t granted = limit > lead.accept_limit ? limit - lead.accept_limit : 0;
    uint64_t shown = std::min(s.size, lead.resumed_bytes + granted);
    bool all_done = s.blocks_done.load() >= s.block_count;
    ProgressTick tick;
    tick.now = now;
    tick.done = shown;
    tick.srtt_ns = lane.rec.srtt;
    // The order matters: closing overrides the rest, and checking is reported only once the shown
    // bytes have reached the full size.
    if (lead.close_sent) {
        tick.phase = ProgressPhase::Closing;
    } else if (all_done && shown < s.size) {
        tick.phase = ProgressPhase::ReceiverWriting;
    } else if (all_done) {
        tick.phase = ProgressPhase::ReceiverChecking;
        if (lead.checking && s.size != 0)
            tick.check_percent = std::min(s.size, lead.checked_bytes) * 100 / s.size;
    }
    // Summed over all lanes from their published figures; relaxed loads are enough because these
    // numbers are only displayed.
    for (auto& r : s.lane_rates) {
        tick.pace += r.pacing_rate.load(std::memory_order_relaxed);
        tick.lost += r.lost.load(std::memory_order_relaxed);
        tick.sent += r.sent.load(std::memory_order_relaxed);
    }
    lead.progress->progressed(tick);
}

// Whether input may be waiting: false only after a wait that ended without any.
bool wait_for_input(SendLane& lane, LeadLaneContext* lead) {
    SendShared& s = *lane.shared;
    uint64_t reading = lane.conn.socket.clock->now_ns();
    uint64_t deadline = reading + kWaitMaxNs;
    // The pacing and probe deadlines count only for a lane able to send data; a stalled one waits
    // for input or for control work.
    bool sending = s.accepted.load() && s.blocks_done.load() < s.block_count && !lane.stalled;
    if (sending) {
        // Gathering bursts only while none is due yet: a lane behind its
        // schedule sends at once.
        const uint64_t send_at =
            lane.next_send_at > reading ? lane.next_send_at + lane.gather_ns : lane.next_send_at;
        deadline = std::min(deadline, send_at);
        if (auto pto = pto_deadline(pto_inputs(lane.rec))) deadline = std::min(deadline, *pto);
    }
    const ControlChannel& c = lane.conn.control;
    if (c.in_flight) deadline = std::min(deadline, c.in_flight_sent_at + c.resend_interval);
    // The digest can be collected now, so the wait is skipped and the next pass does it.
    if (lead && lead->source_hash_pending() && s.accepted.load() && s.end_reached.load())
        deadline = 0;
    // A deadline already past or within 15 microseconds is not worth a wait. Returning here also
    // keeps the unsigned subtractions below from wrapping.
    if (deadline <= reading + 15'000) return true;
    // Short waits pause without watching the socket, so input is assumed possible afterwards.
    if (sending && deadline - reading <= kQuietWaitMaxNs) {
        pause_through(*lane.conn.socket.sys, deadline - reading);
        return true;
    }
    return wait_socket_ready(lane.conn.socket, false, deadline - reading);
}

}  // namespace

// Builds a lane around its connection, reader and a fresh rate control. The clocks start at the
// given time so that the first timeouts and the pacing do not count from zero.
SendLane new_send_lane(uint64_t index, std::shared_ptr<SendShared> shared, LaneConn conn,
                       std::unique_ptr<PositionedReader> reader, const RateSettings& rates,
                       uint64_t batch_segments, uint64_t now) {
    SendLane lane(std::move(conn), new_tarnel(rates));
    lane.reader = std::move(reader);
    lane.shared = std::move(shared);
    lane.lane_index = index;
    lane.batch = batch_segments;
    lane.backoff = kBackoffStartNs;
    lane.rec.last_ack_at = now;
    lane.item_started_at = now;
    lane.next_send_at = now;
    return lane;
}

// Writes the lane's own slot in the shared table, which the lead lane sums for its progress
// display.
void publish_lane_rate(SendLane& lane) {
    LaneRate& r = lane.shared->lane_rates[lane.lane_index];
    r.pacing_rate.store(tarnel_pacing_rate(lane.tarnel), std::memory_order_relaxed);
    r.btl_bw.store(tarnel_btl_bw(lane.tarnel), std::memory_order_relaxed);
    r.inflight_bytes.store(lane.rec.inflight_bytes, std::memory_order_relaxed);
    r.sent.store(lane.sent, std::memory_order_relaxed);
    r.resent.store(lane.resent, std::memory_order_relaxed);
    r.lost.store(lane.rec.lost, std::memory_order_relaxed);
}

LaneTotals lane_totals(const SendLane& lane) {
    LaneTotals t;
    t.min_rtt_seen = lane.rec.min_rtt_seen;
    t.sent = lane.sent;
    t.resent = lane.resent;
    t.lost = lane.rec.lost;
    t.spurious = lane.rec.spurious;
    t.wire_bytes = lane.wire_bytes;
    t.rtt_sum = lane.rec.rtt_sum;
    t.rtt_samples = lane.rec.rtt_samples;
    t.behind_ns = lane.behind_ns;
    t.blocked_ns = lane.blocked_ns;
    t.nobufs = lane.conn.socket.nobufs;
    // Cuts by slope and by delay are added up; those caused by loss are kept apart.
    t.cuts = lane.tarnel.cuts_slope + lane.tarnel.cuts_delay;
    t.loss_cuts = lane.tarnel.cuts_loss;
    return t;
}

// Runs until the transfer ends, stops or fails. An empty lead pointer means a plain data lane,
// which leaves when all blocks are done; the lead lane stays for the closing exchange.
Result<void> sender_loop(SendLane& lane, LeadLaneContext* lead) {
    SendShared& s = *lane.shared;
    raise_lane_thread_priority();
    if (lane.lane_index != 0) {
        if (auto addr = lane_local_address(lane.conn.socket)) {
            std::lock_guard lk(s.address_lock);
            s.lane_addresses.push_back(*addr);
        }
    }
    const uint64_t d = datagram_len(lane);
    if (lane.batch == 0) {
        lane.batch = 1;
    } else {
        // A batch must stay within 65,000 bytes: datagrams of 1452 bytes allow 44 segments, and
        // the socket's own maximum may lower that further.
        uint64_t fit = d > 65'000 ? 1 : std::max<uint64_t>(65'000 / d, 1);
        lane.batch =
            std::min({lane.batch, std::max<uint64_t>(lane.conn.socket.max_segments, 1), fit});
    }
    lane.burst_capacity = lane.batch >= 2 ? lane.batch : kPlainBurstCapacity;
    lane.burst_buf.assign(lane.burst_capacity * d, 0);
    RecvPool pool = alloc_recv_buffers(lane.conn.socket.recv_segments,
                                       std::max<uint64_t>(lane.conn.datagram_size, 1500));
    // Zero marks a lane that has not begun; it starts its clocks below in the first pass that sees
    // the Accept.
    if (lane.lane_index != 0) lane.item_started_at = 0;

    bool input = true;
    for (;;) {
        // A wait that timed out found the socket empty: receiving right after
        // it would only cost a system call (what arrives meanwhile is read on
        // the next pass).
        if (input) VT_TRY(receive_pass(lane, lead, pool));
        const uint64_t now = lane.conn.socket.clock->now_ns();  // never before an ACK just handled
        if (lane.lane_error) return std::unexpected(std::move(*lane.lane_error));
        if (lead && stop_requested(lead->stop)) return fail(stopped_here_error());
        // The flag ends the lane either way, with the recorded error if there is one and quietly
        // otherwise.
        if (s.stopped.load()) {
            std::lock_guard lk(s.error_lock);
            if (s.first_error) return fail(*s.first_error);
            return {};
        }
        if (s.accepted.load() && lane.item_started_at == 0) {
            lane.item_started_at = now;
            lane.next_send_at = now;
            lane.rec.last_ack_at = now;
        }
        // Runs after receiving, so ACKs already waiting in the socket are applied before a timeout
        // can fire.
        ProbeOutcome probe = probe_timeout_check(lane.rec, s, now);
        if (probe.fired) lane.stalled = false;
        lane.tarnel.round_lost += probe.lost;
        if (now - lane.conn.last_send_at >= kKeepAliveNs) lane.conn.control.ack_wanted = true;
        // The first test guards the unsigned difference, which would wrap if the last arrival were
        // later than now.
        if (now > lane.conn.last_recv_at && now - lane.conn.last_recv_at > kSilenceLimitNs)
            return fail("no packets from the other side for " +
                        std::to_string(kSilenceLimitNs / 1'000'000'000) +
                        " s; the path or the receiver is gone");
        // Collected once the last block has been handed out, and sent on its own if there is a
        // digest; a Done that arrives earlier collects it in on_done.
        if (lead && lead->source_hash_pending() && s.accepted.load() && s.end_reached.load()) {
            auto digest = lead->source->finish();
            if (!digest) return std::unexpected(std::move(digest).error());
            lead->source_hash = source_hash_of(std::move(*digest));
            if (const std::string* ours = source_digest(lead->source_hash))
                VT_TRY(queue_control_msg(lane.conn, proto::msg::Hash{s.size, *ours}));
        }
        // Unacknowledged control messages are repeated after two round trips, but no sooner than
        // 200 ms.
        if (lane.rec.has_rtt_sample)
            lane.conn.control.resend_interval = std::max<uint64_t>(2 * lane.rec.srtt, 200 * kMs);
        lane.control_pns.clear();
        VT_TRY(send_control_packets(lane.conn, now, lane.control_pns));
        // Control packets share the number sequence with data, so they enter the ring too, with
        // zero bytes and a state that loss detection passes over.
        for (uint64_t pn : lane.control_pns)
            inflight_fill_gap(lane.rec, pn, {kNoBlock, now, 0, InflightState::NotCounted});

        if (lead) {
            // An acknowledged Close counts as finished; when the deadline passes first, the lane
            // ends without that mark.
            if (lead->close_sent && !control_busy(lane.conn)) {
                lead->finished = true;
                lead->lane0_done = true;
            } else if (lead->close_sent && now > lead->close_deadline) {
                lead->lane0_done = true;
            }
            if (lead->lane0_done) return {};
        } else if (s.accepted.load() && s.blocks_done.load() >= s.block_count) {
            return {};
        }

        // Resends do not need the receiver's limit to grow, so a queued one ends the stall by
        // itself.
        if (lane.stalled &&
            (!lane.rec.retransmit_heap.empty() || s.send_limit.load() > lane.stall_limit))
            lane.stalled = false;
        if (s.accepted.load() && s.blocks_done.load() < s.block_count && !lane.stalled)
            VT_TRY(send_bursts(lane));
        if (lane.stalled) {
            note_app_limited(lane.tarnel);
            if (!lane.stall_start) lane.stall_start = now;
        } else if (lane.stall_start) {
            // Blocked time is added when a stall ends, measured between the passes that saw its
            // start and its end.
            lane.blocked_ns += now - *lane.stall_start;
            lane.stall_start.reset();
        }
        publish_lane_rate(lane);
        if (lead) send_progress_tick(lane, *lead, now);
        input = wait_for_input(lane, lead);
    }
}

// Owns the lane for the life of its thread. An error goes to the shared state, which stops the
// other lanes, and the totals are gathered after a failure as well.
LaneEnd send_lane_thread(SendLane lane) {
    auto r = sender_loop(lane, nullptr);
    LaneEnd end;
    if (!r) {
        lane.shared->record_error(r.error());
        end.error = std::move(r).error();
    }
    end.totals = lane_totals(lane);
    return end;
}

}  // namespace vantoro::engine
