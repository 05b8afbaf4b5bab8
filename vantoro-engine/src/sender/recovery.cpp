/*
 * Tracks what a sending lane has in flight and decides what must go out again. Sent packets enter
 * the ring in number order; an ACK settles their records, feeds the round-trip estimate and then
 * runs loss detection, which queues lost blocks for resending. When ACKs stop, the probe timeout
 * queues the oldest block instead. Byte count, record states and the resend queue must change
 * together, since the send limit and the timeout both rely on them.
 */
#include "sender/recovery.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <type_traits>

namespace vantoro::engine {

namespace {

// The ring builds records over old slots and frees its memory raw, without running destructors,
// which is sound only for types like this.
static_assert(std::is_trivially_copyable_v<InflightRecord> &&
              std::is_trivially_destructible_v<InflightRecord>);

// Slots the ring wraps within at first.
constexpr size_t kFirstRingSpan = 1024;

InflightRecord* unwritten_slots(size_t count) {
    return static_cast<InflightRecord*>(::operator new(count * sizeof(InflightRecord)));
}

}  // namespace

// Room is rounded up to a power of two, at least 16, so that a mask can do the wrapping: 100
// becomes 128. The span in use starts at 1024 slots or the whole room, whichever is smaller.
InflightRing::InflightRing(size_t capacity)
    : room_(std::bit_ceil(std::max<size_t>(capacity, 16))),
      mask_(std::min(room_, kFirstRingSpan) - 1) {
    slots_.reset(unwritten_slots(room_));
}

// Expects a full ring. With a span of 1024 and head_ at 3, slots 0 to 2 move to 1024 to 1026, and
// the order from head_ on stays unbroken.
void InflightRing::grow() {
    const size_t span = mask_ + 1;
    if (span < room_) {
        // Doubling the span within the room: the records that wrapped to the
        // front move behind the last one, so they follow on from head_.
        for (size_t i = 0; i < head_; ++i)
            std::construct_at(slots_.get() + span + i, slots_.get()[i]);
        mask_ = 2 * span - 1;
        return;
    }
    room_ *= 2;
    std::unique_ptr<InflightRecord, Release> grown(unwritten_slots(room_));
    // Copying starts at the oldest record, so the new room begins unwrapped and head_ can go back
    // to 0.
    for (size_t i = 0; i < count_; ++i)
        std::construct_at(grown.get() + i, slots_.get()[(head_ + i) & mask_]);
    slots_ = std::move(grown);
    mask_ = room_ - 1;
    head_ = 0;
}

void InflightRing::push_back(const InflightRecord& r) {
    // Growing comes first because it can change both head_ and mask_, which the slot below is
    // computed from.
    if (count_ == mask_ + 1) grow();
    std::construct_at(slots_.get() + ((head_ + count_) & mask_), r);
    ++count_;
}

// The ring must not be empty. Raising base_ along with head_ keeps the remaining packet numbers
// pointing at their records.
void InflightRing::pop_front() {
    head_ = (head_ + 1) & mask_;
    --count_;
    ++base_;
}

void inflight_fill_gap(Recovery& r, uint64_t pn, const InflightRecord& record) {
    // An empty ring jumps straight to the new number, so a long gap costs no placeholders.
    if (r.inflight.empty()) r.inflight.reset_base(pn);
    if (pn < r.inflight.end()) return;
    // With the end at 10 and packet 13 just sent, 10, 11 and 12 become finished placeholders,
    // which keeps the index arithmetic of at() valid.
    while (r.inflight.end() < pn)
        r.inflight.push_back({kNoBlock, record.sent_at, 0, InflightState::Finished});
    r.inflight.push_back(record);
}

namespace {

void take_rtt_sample(Recovery& r, uint64_t rtt, uint64_t ack_delay_ns) {
    r.latest_rtt = rtt;
    if (!r.has_rtt_sample) {
        r.min_rtt = rtt;
        r.srtt = rtt;
        r.rttvar = rtt / 2;
        r.has_rtt_sample = true;
    } else {
        uint64_t adjusted = rtt;
        // With a minimum of 40 ms and an ACK delay of 5 ms, a 50 ms sample counts as 45 ms, while
        // a 43 ms sample is used whole.
        if (rtt < r.min_rtt) {
            r.min_rtt = rtt;
        } else if (rtt > r.min_rtt + ack_delay_ns) {
            adjusted = rtt - ack_delay_ns;
        }
        uint64_t diff = r.srtt > adjusted ? r.srtt - adjusted : adjusted - r.srtt;
        // The variation is updated before srtt because its difference is measured against the old
        // average. From srtt 48 ms, variation 4 ms and an adjusted 45 ms come 3.75 ms and 47.625
        // ms.
        r.rttvar = (3 * r.rttvar + diff) / 4;
        r.srtt = (7 * r.srtt + adjusted) / 8;
    }
    r.min_rtt_seen = r.min_rtt_seen ? std::min(*r.min_rtt_seen, rtt) : rtt;
    r.rtt_sum += static_cast<double>(rtt);
    ++r.rtt_samples;
}

}  // namespace

AckApplied apply_ack(Recovery& r, SendShared& shared, uint64_t now, uint64_t largest_pn,
                     uint32_t ack_delay_us, std::span<const proto::PnRange> ranges) {
    AckApplied out;
    SendShared::DoneTally done;
    for (const auto& range : ranges) {
        // Ranges come highest first, so once one lies below the ring the rest do too.
        if (r.inflight.empty() || range.last < r.inflight.base()) break;
        uint64_t lo = std::max(range.first, r.inflight.base());
        uint64_t hi = std::min(range.last, r.inflight.end() - 1);
        for (uint64_t pn = lo; pn <= hi && lo <= hi; ++pn) {
            InflightRecord& rec = r.inflight.at(pn);
            switch (rec.state) {
                case InflightState::InFlight:
                    rec.state = InflightState::Finished;
                    r.inflight_bytes -= rec.wire_bytes;
                    if (rec.block != kNoBlock) shared.mark_block_done(rec.block, done);
                    ++out.newly_acked;
                    // A sample is taken only if the largest packet was still in flight; a late ACK
                    // for one declared lost gives none.
                    if (pn == largest_pn) out.sample_sent_at = rec.sent_at;
                    break;
                // The bytes were already taken off when the packet was declared lost, so only the
                // spurious count and the block change here.
                case InflightState::Lost:
                    rec.state = InflightState::Finished;
                    ++r.spurious;
                    if (rec.block != kNoBlock) shared.mark_block_done(rec.block, done);
                    break;
                case InflightState::NotCounted:
                    rec.state = InflightState::Finished;
                    break;
                case InflightState::Finished:
                    break;
            }
        }
    }
    shared.add_done(done);
    r.largest_acked = r.largest_acked ? std::max(*r.largest_acked, largest_pn) : largest_pn;
    if (out.sample_sent_at) {
        uint64_t rtt = now > *out.sample_sent_at ? now - *out.sample_sent_at : 0;
        take_rtt_sample(r, rtt, uint64_t{ack_delay_us} * 1000);
    }
    // Must follow the updates above: detection measures against the new largest number and the new
    // round-trip figures.
    out.newly_lost = detect_lost_packets(r, shared, now);
    r.last_ack_at = now;
    r.pto_count = 0;
    return out;
}

uint32_t detect_lost_packets(Recovery& r, SendShared& shared, uint64_t now) {
    if (!r.largest_acked) return 0;
    uint64_t largest = *r.largest_acked;
    // At a round trip of 40 ms a packet is overdue after 45 ms; the floor is 1 ms.
    uint64_t loss_delay = std::max<uint64_t>(9 * std::max(r.srtt, r.latest_rtt) / 8, 1'000'000);
    bool time_rule = r.min_rtt >= 2'000'000;
    uint32_t lost = 0;
    uint64_t end = std::min(r.inflight.end(), largest);
    for (uint64_t pn = r.inflight.base(); pn < end; ++pn) {
        InflightRecord& rec = r.inflight.at(pn);
        if (rec.state != InflightState::InFlight) continue;
        // With 10 as the largest acknowledged, packet 7 is lost at once, while 8 and 9 can be lost
        // only by time.
        bool is_lost =
            pn + 3 <= largest || (time_rule && now > rec.sent_at && now - rec.sent_at > loss_delay);
        if (!is_lost) continue;
        rec.state = InflightState::Lost;
        r.inflight_bytes -= rec.wire_bytes;
        ++r.lost;
        ++lost;
        queue_retransmit(r, shared, rec.block);
    }
    // Settled records leave from the front only; a lost one stays while an older packet is still
    // in flight.
    while (!r.inflight.empty() && r.inflight.front().state != InflightState::InFlight)
        r.inflight.pop_front();
    return lost;
}

namespace {
std::optional<uint64_t> oldest_in_flight(Recovery& r, bool with_block) {
    for (uint64_t pn = r.inflight.base(); pn < r.inflight.end(); ++pn) {
        const InflightRecord& rec = r.inflight.at(pn);
        if (rec.state == InflightState::InFlight && (!with_block || rec.block != kNoBlock))
            return pn;
    }
    return std::nullopt;
}
}  // namespace

PtoInputs pto_inputs(Recovery& r) {
    PtoInputs in;
    auto oldest = r.inflight_bytes > 0 ? oldest_in_flight(r, false) : std::nullopt;
    in.in_flight = oldest.has_value();
    in.oldest_sent_at = oldest ? r.inflight.at(*oldest).sent_at : 0;
    in.last_ack_at = r.last_ack_at;
    in.has_rtt_sample = r.has_rtt_sample;
    in.srtt = r.srtt;
    in.rttvar = r.rttvar;
    in.pto_count = r.pto_count;
    return in;
}

ProbeOutcome probe_timeout_check(Recovery& r, SendShared& shared, uint64_t now) {
    ProbeOutcome out;
    if (r.inflight_bytes == 0) return out;
    if (auto deadline = pto_deadline(pto_inputs(r)); deadline && now >= *deadline) {
        // The record itself stays in flight, so its bytes still count and a late ACK can still
        // finish it. Control packets carry no block and are passed over.
        if (auto pn = oldest_in_flight(r, true))
            queue_retransmit(r, shared, r.inflight.at(*pn).block);
        ++r.pto_count;
        r.probes = 2;
        // Restarting the clock here measures the next deadline from this timeout and not from the
        // last real ACK.
        r.last_ack_at = now;
        out.fired = true;
    }
    if (r.largest_acked) out.lost = detect_lost_packets(r, shared, now);
    return out;
}

void queue_retransmit(Recovery& r, const SendShared& shared, uint64_t block) {
    if (block == kNoBlock || shared.done_bits.test(block)) return;
    // Block 130 is bit 2 of word 2. The bit mirrors membership in the heap, so a block is never
    // queued twice.
    uint64_t word = block >> 6;
    uint64_t mask = uint64_t{1} << (block & 63);
    if (word >= r.retransmit_bits.size())
        r.retransmit_bits.resize(std::max<uint64_t>(2 * r.retransmit_bits.size(), word + 1), 0);
    if (r.retransmit_bits[word] & mask) return;
    r.retransmit_bits[word] |= mask;
    r.retransmit_heap.push(block);
}

std::optional<uint64_t> next_resend(Recovery& r) {
    if (r.retransmit_heap.empty()) return std::nullopt;
    uint64_t block = r.retransmit_heap.top();
    r.retransmit_heap.pop();
    // Clearing the bit lets the block be queued again if this resend is lost too.
    r.retransmit_bits[block >> 6] &= ~(uint64_t{1} << (block & 63));
    return block;
}

}  // namespace vantoro::engine
