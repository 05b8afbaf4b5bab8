#include "receiver/acks.hpp"

#include <algorithm>
#include <cmath>

#include "conn/lane_packets.hpp"
#include "ranges/received_ranges.hpp"
#include "vantoro/engine/data/read_ahead.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

namespace {

uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return ~uint64_t{0};
    return static_cast<uint64_t>(v);
}

// How far the credit line may run ahead of what arrived under a rate limit:
// 75 ms at the rate, and at least two of the sender's chunks, the least that
// keeps it fetching. Credit the sender leaves unused beyond that is dropped,
// so a sender held up by anything but the limit (its own rate controller, a
// busy machine) makes up for it afterwards by no more than that in a burst.
constexpr double kLeadSeconds = 0.075;

uint64_t credit_lead(const ReceiveShared& s, uint64_t rate) {
    const uint64_t chunks = 2 * CHUNK_BLOCKS * s.block_size;
    return std::min(s.window,
                    std::max(chunks, saturating_u64(static_cast<double>(rate) * kLeadSeconds)));
}

uint64_t since_base(uint64_t count, uint64_t base) {
    return count > base ? count - base : 0;
}

// The grant from the shared credit line at `rate`; the caller holds
// `s.credit_lock`.
CreditGrant grant_locked(ReceiveShared& s, uint64_t rate, uint64_t written, uint64_t received,
                         uint64_t ceiling, uint64_t now) {
    CreditGrant g;
    if (rate == 0) {
        g.limit = std::max(s.credit_last, std::min(written + s.window, ceiling));
        g.step = s.window >> 3;
    } else {
        // The sender holds the limit against the bytes it handed out in this
        // session, so the line counts from what was held when the item was
        // accepted: a resumed item gets no head start of what it already had.
        const uint64_t m = std::min(s.window, std::max(s.min_credit, rate));
        const uint64_t lead = credit_lead(s, rate);
        // Every lane grants from this line with a clock reading taken before
        // it waited for the lock; one older than the line's time earns
        // nothing, so no stretch of time is paid out twice.
        const uint64_t since = now > s.credit_at ? now - s.credit_at : 0;
        const uint64_t earned =
            saturating_u64(static_cast<double>(rate) * static_cast<double>(since) / 1e9);
        uint64_t line = s.credit_last + earned;
        if (line < s.credit_last) line = ~uint64_t{0};
        const uint64_t w = since_base(written, s.written_base);
        const uint64_t q = since_base(received, s.received_base);
        g.limit = std::max(s.credit_last, std::min({w + m, q + lead, line, ceiling}));
        g.step = std::max<uint64_t>(lead >> 3, 65'536);
    }
    s.credit_last = g.limit;
    s.credit_at = std::max(s.credit_at, now);
    return g;
}

}  // namespace

CreditGrant receive_credit_limit(ReceiveShared& s, uint64_t written, uint64_t now) {
    const uint64_t ceiling = s.limit_ceiling.load();
    if (!s.shared_limit) return {std::min(written + s.window, ceiling), s.window >> 3};
    const uint64_t rate = s.shared_limit->load();
    const uint64_t received = s.bytes_done.load();
    std::lock_guard lk(s.credit_lock);
    return grant_locked(s, rate, written, received, ceiling, now);
}

uint64_t first_send_limit(ReceiveShared& s, uint64_t written, uint64_t now) {
    const uint64_t ceiling = s.limit_ceiling.load();
    const uint64_t rate = s.shared_limit ? s.shared_limit->load() : 0;
    const uint64_t received = s.bytes_done.load();
    // The new bases and the line restarted from them are one step: a lane
    // granting in between would count from the new bases along the old line.
    std::lock_guard lk(s.credit_lock);
    s.written_base = written;
    s.received_base = received;
    if (!s.shared_limit) return std::min(written + s.window, ceiling);
    if (rate == 0) return grant_locked(s, rate, written, received, ceiling, now).limit;
    const uint64_t limit = std::min(credit_lead(s, rate), ceiling);
    s.credit_last = limit;
    s.credit_at = now;
    return limit;
}

Result<void> send_ack(ReceiveLane& lane, uint64_t written, uint64_t now) {
    if (lane.ranges.empty()) return {};
    uint64_t floor = lane.recent_acks.size() == 3 ? lane.recent_acks.front() + 1 : 0;
    lane.ack_scratch.clear();
    for (size_t i = lane.ranges.size(); i-- > 0;) {
        const auto& r = lane.ranges[i];
        if (r.last < floor || lane.ack_scratch.size() == proto::kMaxAckRanges) break;
        lane.ack_scratch.push_back({std::max(r.first, floor), r.last});
    }
    uint64_t largest = lane.ranges.back().last;
    uint64_t limit = receive_credit_limit(*lane.shared, written, now).limit;

    proto::AckFields f;
    f.largest_pn = largest;
    f.ack_delay_us =
        static_cast<uint32_t>((now > lane.largest_at ? now - lane.largest_at : 0) / 1000);
    f.receiver_clock_us = static_cast<uint32_t>(lane.conn.socket.clock->now_ns() / 1000);
    f.bytes_received = lane.bytes_received;
    f.min_one_way_us = lane.one_way_min.value_or(0);
    f.data_packets = lane.one_way_min ? std::max<uint32_t>(lane.data_since_ack, 1) : 0;
    f.send_limit = limit;
    size_t room = lane.conn.datagram_size > proto::kLanePacketOverhead
                      ? lane.conn.datagram_size - proto::kLanePacketOverhead
                      : proto::kAckFixedLen;
    proto::encode_ack(f, lane.ack_scratch, room, lane.ack_buf);
    auto sent = send_lane_packet(lane.conn, proto::PacketKind::Ack, lane.ack_buf);
    if (!sent) return std::unexpected(std::move(sent).error());

    ++lane.acks_sent;
    lane.last_limit = limit;
    lane.recent_acks.push_back(largest);
    if (lane.recent_acks.size() == 4) lane.recent_acks.pop_front();
    uint64_t below = floor >= 100'000 ? floor - 100'000 : 0;
    lane.floor_pn = prune_ranges(lane.ranges, below, lane.floor_pn);
    lane.one_way_min.reset();
    lane.since_ack = 0;
    lane.data_since_ack = 0;
    lane.last_ack_at = now;
    return {};
}

}  // namespace vantoro::engine
