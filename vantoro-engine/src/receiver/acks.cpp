#include "receiver/acks.hpp"

#include <algorithm>
#include <cmath>

#include "conn/lane_packets.hpp"
#include "ranges/received_ranges.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

namespace {

uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return ~uint64_t{0};
    return static_cast<uint64_t>(v);
}

}  // namespace

CreditGrant receive_credit_limit(ReceiveShared& s, uint64_t written, uint64_t now) {
    const uint64_t ceiling = s.limit_ceiling.load();
    if (!s.shared_limit) return {std::min(written + s.window, ceiling), s.window >> 3};
    uint64_t rate = s.shared_limit->load();
    std::lock_guard lk(s.credit_lock);
    CreditGrant g;
    if (rate == 0) {
        g.limit = std::max(s.credit_last, std::min(written + s.window, ceiling));
        g.step = s.window >> 3;
    } else {
        uint64_t m = std::min(s.window, std::max(s.min_credit, rate));
        uint64_t since = now > s.credit_at ? now - s.credit_at : 0;
        uint64_t earned =
            saturating_u64(static_cast<double>(rate) * static_cast<double>(since) / 1e9);
        uint64_t line = s.credit_last + earned;
        if (line < s.credit_last) line = ~uint64_t{0};
        g.limit = std::max(s.credit_last, std::min({written + m, line, ceiling}));
        g.step = std::max<uint64_t>(m >> 3, 65'536);
    }
    s.credit_last = g.limit;
    s.credit_at = now;
    return g;
}

uint64_t first_send_limit(ReceiveShared& s, uint64_t written, uint64_t now) {
    uint64_t rate = s.shared_limit ? s.shared_limit->load() : 0;
    if (rate == 0) return receive_credit_limit(s, written, now).limit;
    uint64_t limit = std::min(written + std::min(s.window, std::max(s.min_credit, rate)),
                              s.limit_ceiling.load());
    std::lock_guard lk(s.credit_lock);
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
