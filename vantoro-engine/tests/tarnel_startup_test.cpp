// Startup and Drain: the per-ACK exits on a high queue or a rising delay, and
// the per-round doubling, plateau and loss exits and the end of Drain.

#include <gtest/gtest.h>

#include "tarnel_feed.hpp"

using namespace tarnel_test;

namespace {

// A lane in Startup on a 50 ms path whose deliveries reached 8 MB/s.
TarnelState startup_lane() {
    TarnelState s = new_tarnel(lane_settings(10e6));
    s.srtt = s.min_rtt = 50 * kMs;
    s.round_max_rates.push_back(8e6);
    return s;
}

void expect_drained_from_startup(const TarnelState& s, uint64_t now, double rate) {
    EXPECT_EQ(s.phase, TarnelPhase::Drain);
    EXPECT_EQ(s.rate, rate);
    EXPECT_EQ(s.gain, 0.75);
    EXPECT_EQ(s.reference_rate, rate);
    EXPECT_EQ(s.last_cut_at, now);
    EXPECT_EQ(s.drain_deadline, now + 50 * kMs);
    EXPECT_EQ(s.round_deadline, now + 50 * kMs);
    EXPECT_EQ(s.startup_slope_hits, 0u);
}

}  // namespace

TEST(TarnelStartup, LeavesWhenTheQueueStaysHigh) {
    // The target is 2.5 ms, so 5 ms counts as high and 20 ms as far too high.
    struct Case {
        double first, second;
        uint64_t after;
        bool leaves;
    } cases[] = {
        {6'000, 6'000, 60 * kMs, false},  // high, but no longer growing
        {6'000, 8'999, 60 * kMs, false},
        {6'000, 9'000, 60 * kMs, true},  // half as high again after a round trip
        {6'000, 9'000, 49 * kMs, false},
        {6'000, 20'000, kMs, false},
        {6'000, 20'001, kMs, true},   // far too high: at once
        {5'000, 20'001, kMs, false},  // 5 ms is not yet high: the second ACK starts the watch
    };
    for (const Case& c : cases) {
        TarnelState s = startup_lane();
        uint64_t now = 10 * kSec;
        s.queue_delay = c.first;
        tarnel_ack_rules(s, now, 0);
        EXPECT_EQ(s.phase, TarnelPhase::Startup);
        now += c.after;
        s.queue_delay = c.second;
        tarnel_ack_rules(s, now, 0);
        if (c.leaves) {
            expect_drained_from_startup(s, now, 8e6);
        } else {
            EXPECT_EQ(s.phase, TarnelPhase::Startup) << c.first << " " << c.second;
            EXPECT_EQ(s.rate, 10e6);
        }
    }
}

TEST(TarnelStartup, LeavesWhenTheDelayRisesTwiceInARow) {
    // Raw delays over the 40 ms window; the second qualifying fit leaves.
    struct Case {
        double slope;
        double queue;
        bool hit;
    } cases[] = {
        {0.3, 4'000, true}, {0.3, 2'990, false},  // below a quarter of what the slope added
        {0.3, 3'010, true}, {0.24, 4'000, false}, {0.26, 4'000, true},
    };
    for (const Case& c : cases) {
        TarnelState s = startup_lane();
        s.round_max_rates.clear();
        uint64_t t = 10 * kSec;
        s.rate_history.push(t - kSec, 13e6);
        add_delay_ramp(s, t - 40 * kMs, t, kMs, 0, c.slope);
        s.queue_delay = c.queue;
        tarnel_ack_rules(s, t + 50 * kMs, t);
        EXPECT_NEAR(s.slope, c.slope, 1e-3);
        EXPECT_GT(s.slope_z, 100);
        EXPECT_EQ(s.startup_slope_hits, c.hit ? 1u : 0u) << c.slope << " " << c.queue;
        EXPECT_EQ(s.phase, TarnelPhase::Startup);

        add_delay_ramp(s, t + kMs, t + kMs, kMs, static_cast<int64_t>(c.slope * 41'000), 0);
        t += kMs;
        tarnel_ack_rules(s, t + 50 * kMs, t);
        if (c.hit) {
            // The rate paced half a window ago, less the part that only queued.
            expect_drained_from_startup(s, t + 50 * kMs, 13e6 / (s.slope + 1));
        } else {
            EXPECT_EQ(s.phase, TarnelPhase::Startup);
        }
    }
}

TEST(TarnelStartup, SlopeExitSnapsToANearbyBottleneckEstimate) {
    struct Case {
        double btl, rate;
    } cases[] = {
        {0, 10e6},      // no estimate: 13 MB/s / 1.3
        {9e6, 9e6},     // within [0.75 b, 1.5 b]: the estimate itself
        {6.6e6, 10e6},  // 10 MB/s is beyond 1.5 b
        {13.4e6, 10e6},
    };
    for (const Case& c : cases) {
        TarnelState s = startup_lane();
        s.round_max_rates.clear();
        if (c.btl > 0) s.round_max_rates.push_back(c.btl);
        const uint64_t t = 10 * kSec;
        s.rate_history.push(t - kSec, 13e6);
        add_delay_ramp(s, t - 41 * kMs, t, kMs, 0, 0.3);
        s.queue_delay = 4'000;
        s.startup_slope_hits = 1;
        tarnel_ack_rules(s, t + 50 * kMs, t);
        EXPECT_EQ(s.phase, TarnelPhase::Drain);
        EXPECT_NEAR(s.rate, c.rate, 1e3) << c.btl;
        EXPECT_EQ(s.gain, 0.75);
    }
}

TEST(TarnelStartup, RateDoublesEachRoundUntilThePlateau) {
    // Round maxima grow by less than 25 % three rounds in a row.
    TarnelState s = new_tarnel(lane_settings(1e6));
    uint64_t now = 10 * kSec;
    const double deliveries[] = {1e6, 2e6, 2.4e6, 2.49e6, 2.49e6};
    const double rates[] = {2e6, 4e6, 8e6, 16e6};
    for (int round = 0; round < 4; ++round) {
        s.round_max_delivery = deliveries[round];
        tarnel_update(s, now);
        EXPECT_EQ(s.phase, TarnelPhase::Startup);
        EXPECT_EQ(s.rate, rates[round]);
        now += 50 * kMs;
    }
    EXPECT_EQ(s.startup_flat_rounds, 2u);
    s.round_max_delivery = deliveries[4];
    tarnel_update(s, now);
    EXPECT_EQ(s.phase, TarnelPhase::Drain);
    EXPECT_EQ(s.rate, 2.49e6);
    EXPECT_EQ(s.gain, 0.75);
    EXPECT_EQ(s.drain_deadline, now + 100 * kMs);  // one round: the 100 ms default RTT
}

TEST(TarnelStartup, GrowthOf25PercentRestartsThePlateauCount) {
    TarnelState s = new_tarnel(lane_settings(1e6));
    uint64_t now = 10 * kSec;
    for (double d : {1e6, 1.2e6, 1.25e6, 1.3e6, 1.3e6}) {
        s.round_max_delivery = d;
        tarnel_update(s, now);
        now += 100 * kMs;
    }
    EXPECT_EQ(s.phase, TarnelPhase::Startup);
    EXPECT_EQ(s.startup_flat_rounds, 2u);
}

TEST(TarnelStartup, AppLimitedRoundKeepsTheRateButStillChecksTheExits) {
    TarnelState s = new_tarnel(lane_settings(1e6));
    note_app_limited(s);
    s.round_max_delivery = 1e6;
    tarnel_update(s, 10 * kSec);
    EXPECT_EQ(s.rate, 1e6);
    EXPECT_FALSE(s.app_limited);

    s.startup_flat_rounds = 2;
    note_app_limited(s);
    tarnel_update(s, 10 * kSec + 100 * kMs);
    EXPECT_EQ(s.phase, TarnelPhase::Drain);
}

TEST(TarnelStartup, ExpectedRateEndsTheDoubling) {
    RateSettings settings = lane_settings(8e6);
    settings.expect_rate = 10e6;
    TarnelState s = new_tarnel(settings);
    uint64_t now = 10 * kSec;
    double delivered = 1e6;
    for (double want : {11e6, 12.1e6, 13.31e6}) {
        s.round_max_delivery = delivered *= 2;  // no plateau
        tarnel_update(s, now);
        EXPECT_NEAR(s.rate, want, 1e-3);
        now += 100 * kMs;
    }
}

TEST(TarnelStartup, LeavesOnALossJump) {
    // Two rounds of at least 200 packets; the loss rises by more than 2 %
    // and more than three standard errors.
    struct Case {
        uint64_t lost, packets, prev_packets;
        bool leaves;
    } cases[] = {
        {20, 1'000, 1'000, false},
        {21, 1'000, 1'000, true},
        {21, 1'000, 199, false},  // the round before was too small to compare
        {6, 199, 1'000, false},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(lane_settings(1e6));
        s.round_max_delivery = 1e6;
        s.round_losses.push({0.0, 1'000});
        s.loss_round = 0;
        s.round_packets = c.prev_packets;
        s.round_acked = c.packets - c.lost;
        s.round_lost = c.lost;
        tarnel_update(s, 10 * kSec);
        EXPECT_EQ(s.phase == TarnelPhase::Drain, c.leaves) << c.lost << " " << c.packets;
    }
}

TEST(TarnelStartup, LeavesWhenLossExceedsTheBaseByTenPoints) {
    for (uint64_t lost : {15u, 17u}) {
        TarnelState s = new_tarnel(lane_settings(1e6));
        s.round_max_delivery = 1e6;
        for (int i = 0; i < 3; ++i) s.round_losses.push({0.0, 1'000});
        s.round_packets = 100;  // too small for the jump test
        s.round_acked = 150 - lost;
        s.round_lost = lost;
        tarnel_update(s, 10 * kSec);
        EXPECT_EQ(s.phase == TarnelPhase::Drain, lost == 17u) << lost;  // 0.1 vs 0.113
    }
}

TEST(TarnelDrain, EndsOnceTheQueueIsDownOrTheDeadlinePassed) {
    struct Case {
        double queue;
        uint64_t at;  // after the deadline's start
        TarnelPhase phase;
        double gain;
    } cases[] = {
        {2'500, 0, TarnelPhase::Cruise, 1.0},
        {2'501, 0, TarnelPhase::Drain, 0.95},
        {30'000, 0, TarnelPhase::Drain, 0.6},  // the cut beta, 0.45, held at 0.6
        {30'000, 50 * kMs, TarnelPhase::Cruise, 1.0},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(lane_settings(1e6));
        s.phase = TarnelPhase::Drain;
        s.gain = 0.75;
        s.srtt = s.min_rtt = 50 * kMs;
        s.drain_deadline = 10 * kSec + 50 * kMs;
        s.queue_delay = c.queue;
        tarnel_update(s, 10 * kSec + c.at);
        EXPECT_EQ(s.phase, c.phase) << c.queue;
        EXPECT_EQ(s.gain, c.gain) << c.queue;
    }
}
