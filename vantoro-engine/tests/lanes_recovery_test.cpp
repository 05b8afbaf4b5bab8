#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sender/recovery.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using proto::PnRange;

namespace {

struct Fixture {
    SendShared shared{1};
    Recovery r;
    Fixture() {
        shared.block_size = 1000;
        shared.size = 1'000'000;
        shared.block_count = 1000;
        shared.done_bits.ensure_blocks(1000);
    }
    // Packet numbers from `first` on, each carrying the block of its number.
    void send(uint64_t first, uint64_t count, uint64_t at) {
        for (uint64_t pn = first; pn < first + count; ++pn) {
            inflight_fill_gap(r, pn, {pn, at, 1076, InflightState::InFlight});
            r.inflight_bytes += 1076;
        }
    }
    AckApplied ack(uint64_t now, uint64_t largest, std::vector<PnRange> ranges,
                   uint32_t delay_us = 0) {
        return apply_ack(r, shared, now, largest, delay_us, ranges);
    }
};

}  // namespace

TEST(Recovery, RingKeepsNumbersWithoutGaps) {
    Fixture f;
    inflight_fill_gap(f.r, 5, {1, 100, 10, InflightState::InFlight});
    inflight_fill_gap(f.r, 8, {2, 200, 10, InflightState::InFlight});
    inflight_fill_gap(f.r, 7, {3, 300, 10, InflightState::InFlight});  // older: not recorded
    EXPECT_EQ(f.r.inflight.base(), 5u);
    EXPECT_EQ(f.r.inflight.end(), 9u);
    EXPECT_EQ(f.r.inflight.at(6).state, InflightState::Finished);
    EXPECT_EQ(f.r.inflight.at(6).sent_at, 200u);
    EXPECT_EQ(f.r.inflight.at(8).block, 2u);

    // The ring wraps before it grows, both within the room it took (which it
    // uses from a part on) and past it.
    for (size_t capacity : {16, 2048, 65'536}) {
        SCOPED_TRACE(capacity);
        InflightRing ring(capacity);
        uint64_t next = 0;
        for (uint64_t round = 0; round < 6; ++round) {
            const uint64_t grow_by = round == 0 ? 700 : 900 * round;
            for (uint64_t i = 0; i < grow_by; ++i)
                ring.push_back({next++, 0, 0, InflightState::InFlight});
            for (uint64_t i = 0; i < 600; ++i) ring.pop_front();
            for (uint64_t pn = ring.base(); pn < ring.end(); ++pn) ASSERT_EQ(ring.at(pn).block, pn);
        }
        EXPECT_EQ(ring.end(), next);
        EXPECT_GE(ring.capacity(), std::max<size_t>(capacity, ring.size()));
    }
}

TEST(Recovery, RttEstimatorFollowsRfc9002) {
    Fixture f;
    f.send(0, 3, 0);
    auto a = f.ack(100 * kMs, 0, {{0, 0}}, 5000);
    ASSERT_TRUE(a.sample_sent_at);
    EXPECT_EQ(f.r.srtt, 100 * kMs);  // first sample: the delay is not used
    EXPECT_EQ(f.r.rttvar, 50 * kMs);
    EXPECT_EQ(f.r.min_rtt, 100 * kMs);

    // 130 ms with 20 ms of ACK delay: 110 ms once the delay is taken off.
    f.ack(130 * kMs, 1, {{1, 1}}, 20'000);
    EXPECT_EQ(f.r.latest_rtt, 130 * kMs);
    EXPECT_EQ(f.r.rttvar, (3 * 50 * kMs + 10 * kMs) / 4);
    EXPECT_EQ(f.r.srtt, (7 * 100 * kMs + 110 * kMs) / 8);

    // Exactly min_rtt + delay keeps the delay (the subtraction needs strictly more).
    uint64_t srtt = f.r.srtt, rttvar = f.r.rttvar;
    f.ack(120 * kMs, 2, {{2, 2}}, 20'000);
    EXPECT_EQ(f.r.rttvar, (3 * rttvar + (120 * kMs - srtt)) / 4);
    EXPECT_EQ(f.r.srtt, (7 * srtt + 120 * kMs) / 8);
    EXPECT_EQ(f.r.rtt_samples, 3u);
    EXPECT_EQ(*f.r.min_rtt_seen, 100 * kMs);

    // A sample below the minimum never has the delay subtracted.
    Fixture g;
    g.send(0, 2, 0);
    g.ack(100 * kMs, 0, {{0, 0}});
    srtt = g.r.srtt;
    g.ack(50 * kMs, 1, {{1, 1}}, 40'000);
    EXPECT_EQ(g.r.min_rtt, 50 * kMs);
    EXPECT_EQ(g.r.srtt, (7 * srtt + 50 * kMs) / 8);
}

TEST(Recovery, PacketThresholdAndTimeThreshold) {
    Fixture f;
    f.send(0, 10, 0);
    f.ack(50 * kMs, 3, {{3, 3}});  // sample 50 ms
    // 0 is three below 3: lost; 1 and 2 wait for the time threshold.
    EXPECT_EQ(f.r.lost, 1u);
    EXPECT_EQ(detect_lost_packets(f.r, f.shared, 56 * kMs), 0u);
    EXPECT_EQ(detect_lost_packets(f.r, f.shared, 57 * kMs), 2u);  // sent at 0; 9/8 x 50 ms = 56.25
    EXPECT_EQ(next_resend(f.r), 0u);
    EXPECT_EQ(next_resend(f.r), 1u);
    EXPECT_EQ(next_resend(f.r), 2u);
    EXPECT_FALSE(next_resend(f.r));
    EXPECT_EQ(f.r.inflight.base(), 4u);  // records that left the flight are popped

    // An ACK without ranges still raises the largest acknowledged number.
    Fixture g;
    g.send(0, 10, 0);
    g.ack(1 * kMs, 8, {});
    EXPECT_EQ(*g.r.largest_acked, 8u);
    EXPECT_EQ(g.r.lost, 6u);  // 0 to 5 by the 3-packet rule
}

TEST(Recovery, FastPathsUseOnlyThePacketRule) {
    Fixture f;
    f.send(0, 3, 0);
    f.ack(1 * kMs, 2, {{2, 2}});  // 1 ms sample: below 2 ms
    EXPECT_EQ(detect_lost_packets(f.r, f.shared, 10'000 * kMs), 0u);
    EXPECT_EQ(f.r.lost, 0u);
}

TEST(Recovery, LateAckOfALostPacketIsSpurious) {
    // A lost record stays in the ring while an older packet is still in flight.
    Fixture f;
    f.send(0, 3, 0);
    f.r.inflight.at(1).state = InflightState::Lost;
    f.r.inflight_bytes -= 1076;
    queue_retransmit(f.r, f.shared, 1);
    auto a = f.ack(11 * kMs, 1, {{1, 1}});
    EXPECT_EQ(a.newly_acked, 0u);
    EXPECT_FALSE(a.sample_sent_at);
    EXPECT_EQ(f.r.spurious, 1u);
    EXPECT_EQ(f.r.inflight.at(1).state, InflightState::Finished);
    EXPECT_TRUE(f.shared.done_bits.test(1));
    EXPECT_EQ(f.shared.blocks_done.load(), 1u);
    EXPECT_EQ(f.shared.bytes_done.load(), 1000u);
    EXPECT_EQ(next_resend(f.r), 1u);  // still queued; the lane skips it as done
}

TEST(Recovery, ControlRecordsCountNothing) {
    Fixture f;
    inflight_fill_gap(f.r, 0, {kNoBlock, 0, 0, InflightState::NotCounted});
    f.send(1, 1, 0);
    auto a = f.ack(10 * kMs, 0, {{0, 0}});
    EXPECT_EQ(a.newly_acked, 0u);
    EXPECT_FALSE(a.sample_sent_at);
    EXPECT_FALSE(f.r.has_rtt_sample);
    EXPECT_EQ(f.r.inflight_bytes, 1076u);
}

TEST(Recovery, ProbeTimeoutBacksOffAndLetsTwoPacketsPast) {
    Fixture f;
    f.send(0, 2, 100 * kMs);
    f.r.last_ack_at = 50 * kMs;
    // No sample yet: 925 ms after the later of the last ACK and the oldest send.
    EXPECT_FALSE(probe_timeout_check(f.r, f.shared, 1024 * kMs).fired);
    auto p = probe_timeout_check(f.r, f.shared, 1025 * kMs);
    EXPECT_TRUE(p.fired);
    EXPECT_EQ(f.r.pto_count, 1u);
    EXPECT_EQ(f.r.probes, 2u);
    EXPECT_EQ(f.r.last_ack_at, 1025 * kMs);
    EXPECT_EQ(next_resend(f.r), 0u);  // the oldest block goes again; its record stays in flight
    EXPECT_EQ(f.r.inflight.at(0).state, InflightState::InFlight);

    for (uint32_t k = 1; k < 10; ++k) {
        uint64_t base = f.r.last_ack_at;
        uint64_t wait = 925 * kMs << std::min<uint32_t>(k, 6);
        EXPECT_FALSE(probe_timeout_check(f.r, f.shared, base + wait - 1).fired) << k;
        EXPECT_TRUE(probe_timeout_check(f.r, f.shared, base + wait).fired) << k;
    }
    f.ack(f.r.last_ack_at + 1, 1, {{1, 1}});
    EXPECT_EQ(f.r.pto_count, 0u);

    Fixture idle;
    EXPECT_FALSE(probe_timeout_check(idle.r, idle.shared, 100'000 * kMs).fired);
}

TEST(Recovery, RetransmitQueueIsOrderedAndUnique) {
    Fixture f;
    for (uint64_t b : {500, 7, 7, 300, 999}) queue_retransmit(f.r, f.shared, b);
    f.shared.mark_block_done(300);
    queue_retransmit(f.r, f.shared, 300);  // done: not queued again
    queue_retransmit(f.r, f.shared, kNoBlock);
    std::vector<uint64_t> out;
    while (auto b = next_resend(f.r)) out.push_back(*b);
    EXPECT_EQ(out, (std::vector<uint64_t>{7, 300, 500, 999}));
    queue_retransmit(f.r, f.shared, 7);  // its bit was cleared when it left
    EXPECT_EQ(next_resend(f.r), 7u);
}
