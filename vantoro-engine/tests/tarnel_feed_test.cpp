// The per-ACK feed: what each acknowledgement measures and the rules that
// act on those measurements directly (delivery jump, ACK gap, queue episode).

#include <gtest/gtest.h>

#include "tarnel_feed.hpp"

using namespace tarnel_test;

TEST(TarnelFeed, AckWithAnOlderReceiverClockChangesNothing) {
    Feed f;
    f.ack(2 * kMs, 10e6, 500);
    f.ack(2 * kMs, 10e6, 700);
    const TarnelState before = f.s;

    TarnelAck old;
    old.srtt_ns = old.min_rtt_ns = 20 * kMs;
    old.newly_acked = 40;
    old.newly_lost = 3;
    old.receiver_clock_us = f.rx_clock - 1;
    old.bytes_received = 1'000'000'000;
    old.one_way_us = 1;
    old.sample_time = f.now;
    tarnel_on_ack(f.s, f.now + kMs, old);
    EXPECT_EQ(f.s.rx_time, before.rx_time);
    EXPECT_EQ(f.s.round_acked, before.round_acked);
    EXPECT_EQ(f.s.round_lost, before.round_lost);
    EXPECT_EQ(f.s.srtt, before.srtt);
    EXPECT_EQ(f.s.owd, before.owd);
    EXPECT_EQ(f.s.delivery_samples.size(), before.delivery_samples.size());
    EXPECT_EQ(f.s.delay_samples.size(), before.delay_samples.size());
    EXPECT_EQ(f.s.rate_history.size(), before.rate_history.size());

    old.receiver_clock_us = f.rx_clock;  // the same clock is not older
    tarnel_on_ack(f.s, f.now + kMs, old);
    EXPECT_EQ(f.s.round_acked, before.round_acked + 40);
    EXPECT_EQ(f.s.srtt, 20 * kMs);
}

TEST(TarnelFeed, ClocksUnwrap) {
    Feed f;
    f.owd_origin = 0xFFFF'FFFFu - 1'000;  // the one-way figures wrap too
    f.run(100 * kMs, kMs, 10e6, 0);
    EXPECT_EQ(f.s.rx_time, 99'000);  // the first ACK is time 0; the clock wrapped at 65 ms
    f.run(20 * kMs, kMs, 10e6, 2'000);
    EXPECT_EQ(f.s.owd, 2'000);
    EXPECT_EQ(f.s.queue_delay, 2'000);
}

TEST(TarnelFeed, DeliveryRateFromTheReceiverBytes) {
    Feed f(lane_settings(10e6, 10e6));  // paced at 10 MB/s throughout
    f.run(24 * kMs, 2 * kMs, 8e6, 0, false);
    EXPECT_EQ(f.s.delivery_rate, 0.0);  // no sample 25 ms old yet
    f.run(30 * kMs, 2 * kMs, 8e6, 0, false);
    EXPECT_NEAR(f.s.delivery_rate, 8e6, 1e3);
    // A sample time caps a sample at 1.25 x the rate paced over the last RTT.
    f.run(60 * kMs, 2 * kMs, 20e6, 0, false);
    EXPECT_NEAR(f.s.delivery_rate, 20e6, 1e3);
    f.ack(2 * kMs, 20e6, 0, true);
    EXPECT_EQ(f.s.delivery_rate, 12.5e6);
    EXPECT_GE(f.s.round_max_delivery, 12.5e6);
}

TEST(TarnelFeed, QueueDelayIsTheRecentMinimumAboveTheBase) {
    Feed f;
    f.run(100 * kMs, kMs, 10e6, 0);
    // The recent window is a quarter of the 50 ms RTT: 12.5 ms.
    f.run(12 * kMs, kMs, 10e6, 3'000);
    EXPECT_EQ(f.s.queue_delay, 0.0);
    f.ack(kMs, 10e6, 3'000);
    EXPECT_EQ(f.s.queue_delay, 3'000.0);
    EXPECT_EQ(f.s.owd_recent_min, 3'000);
    EXPECT_EQ(f.s.owd_base_min, 0);
    f.ack(kMs, 10e6, 1'000);  // a smaller delay counts at once
    EXPECT_EQ(f.s.queue_delay, 1'000.0);
    EXPECT_GT(f.s.jitter, 0.0);
}

TEST(TarnelFeed, BaseDelayForgetsAfterTenSeconds) {
    Feed f;
    f.run(kSec, 5 * kMs, 10e6, 0);
    f.run(9 * kSec, 5 * kMs, 10e6, 4'000);  // the path's delay rose for good
    EXPECT_EQ(f.s.queue_delay, 4'000.0);
    f.run(1'500 * kMs, 5 * kMs, 10e6, 4'000);
    EXPECT_EQ(f.s.queue_delay, 0.0);
    EXPECT_LE(f.s.owd_base_buckets.size(), 11u);
}

TEST(TarnelFeed, AckGapSuspendsTheDelayRulesInCruise) {
    struct Case {
        TarnelPhase phase;
        uint64_t gap;
        bool counted;
        uint64_t blocked_for;
    } cases[] = {
        {TarnelPhase::Cruise, 40 * kMs, true, 50 * kMs + 80 * kMs},
        {TarnelPhase::Cruise, 39'999'000, false, 0},
        {TarnelPhase::Cruise, kSec, true, 1'500 * kMs},  // at most 1.5 s
        {TarnelPhase::Compete, 40 * kMs, true, 130 * kMs},
        {TarnelPhase::Startup, 100 * kMs, false, 0},
    };
    for (const Case& c : cases) {
        Feed f;
        f.s.phase = c.phase;
        f.run(5 * kMs, kMs, 10e6, 0);
        f.s.probe_start = f.now;
        f.s.probe_end = f.now + 50 * kMs;
        f.ack(c.gap, 10e6, 0);
        EXPECT_EQ(f.s.ack_gaps, c.counted ? 1u : 0u) << c.gap;
        EXPECT_EQ(f.s.stalls, c.counted ? 1u : 0u) << c.gap;
        if (c.counted) {
            EXPECT_EQ(f.s.increase_blocked_until, f.now + c.blocked_for);
            EXPECT_EQ(f.s.probe_start, 0u);
        } else {
            EXPECT_EQ(f.s.increase_blocked_until, 0u);
        }
    }
}

TEST(TarnelFeed, RateHistoryKeepsChangesAndOneEntryPerMillisecond) {
    Feed f(lane_settings(10e6, 10e6));
    f.s.phase = TarnelPhase::Drain;  // no phase rule changes the rate per ACK
    f.run(10 * kMs, 500'000, 10e6, 0);
    EXPECT_EQ(f.s.rate_history.size(), 10u);
    f.s.gain = 0.5;
    f.ack(500'000, 10e6, 0);
    EXPECT_EQ(f.s.rate_history.size(), 11u);
    EXPECT_EQ(f.s.rate_history.newest().rate, 5e6);
    EXPECT_TRUE(f.s.gain_dipped);
}

TEST(TarnelFeed, DelaySamplesCoverFourWindows) {
    Feed f;
    f.s.phase = TarnelPhase::Drain;
    f.run(3 * kSec, kMs, 10e6, 0);
    // 4 x max(srtt, 400 ms) = 1.6 s of samples, one per ms.
    EXPECT_EQ(f.s.delay_samples.size(), 1'601u);
    f.run(2 * kSec, 200'000, 10e6, 0);
    EXPECT_EQ(f.s.delay_samples.size(), DelaySamples::kCapacity);
    EXPECT_LE(f.s.delivery_samples.size(), 10'003u);  // about 2 s of receiver time
}

TEST(TarnelFeed, RoundsEndAtTheirDeadline) {
    Feed f;
    f.ack(kMs, 15e6, 0);
    EXPECT_EQ(f.s.round_deadline, f.now + 50 * kMs);
    f.run(49 * kMs, kMs, 15e6, 0);
    EXPECT_EQ(f.s.round_acked, 500u);
    EXPECT_EQ(f.s.rate, 10e6);
    f.ack(kMs, 15e6, 0);
    EXPECT_EQ(f.s.round_acked, 0u);  // the round update ran
    EXPECT_EQ(f.s.round_deadline, f.now + 50 * kMs);
    EXPECT_EQ(f.s.rate, 20e6);  // Startup doubles
    EXPECT_EQ(f.s.round_max_rates.size(), 1u);
}

TEST(TarnelFeed, DeliveryJumpReturnsToTheTarget) {
    for (double delivered : {22.9e6, 23.1e6}) {
        Feed f;
        f.s.phase = TarnelPhase::Cruise;
        f.s.rate = 10e6;
        f.s.target_rate = 20e6;
        f.s.target_until = f.now + 10 * kSec;
        f.s.probe_floor = 12e6;
        f.run(40 * kMs, 2 * kMs, delivered, 0, false);
        if (delivered > 23e6) {
            EXPECT_EQ(f.s.rate, 20e6);
            EXPECT_EQ(f.s.reference_rate, 20e6);
            EXPECT_EQ(f.s.target_rate, 0.0);
            EXPECT_EQ(f.s.probe_floor, 0.0);
            EXPECT_EQ(f.s.stalls, 1u);
        } else {
            EXPECT_LT(f.s.rate, 11e6);
            EXPECT_EQ(f.s.target_rate, 20e6);
            EXPECT_EQ(f.s.stalls, 0u);
        }
    }
}

TEST(TarnelFeed, QueueEpisodeThatDrainsWhileDeliveringIsAStall) {
    struct Case {
        double peak_queue;
        bool stall;
    } cases[] = {{45'000, true}, {38'000, false}};
    for (const Case& c : cases) {
        Feed f(lane_settings(10e6, 10e6));
        f.s.phase = TarnelPhase::Cruise;
        f.s.increase_blocked_until = f.now + 100 * kSec;  // keeps the delay rules out
        f.run(100 * kMs, kMs, 10e6, 0);
        f.run(100 * kMs, kMs, 10e6, c.peak_queue);
        ASSERT_NE(f.s.episode_start, 0u);
        EXPECT_EQ(f.s.episode_start_rate, 10e6);
        f.s.rate = 6e6;  // as if cut during the episode
        f.run(2 * kMs, kMs, 10e6, 0);
        EXPECT_EQ(f.s.episode_start, 0u);
        if (c.stall) {
            EXPECT_EQ(f.s.rate, 9.7e6);
            EXPECT_EQ(f.s.stalls, 1u);
            EXPECT_EQ(f.s.ceiling_candidate, 10e6);
        } else {
            EXPECT_LT(f.s.rate, 7e6);  // at most one additive step
            EXPECT_EQ(f.s.stalls, 0u);
        }
    }
}
