// Compete: the cubic window and the share check per ACK, the loss response,
// doubling and the return to Cruise per round.

#include <gtest/gtest.h>

#include <cmath>

#include "tarnel_feed.hpp"

using namespace tarnel_test;

namespace {

// The clock starts at 10 s rather than zero: the tests place entries, cuts and samples before it
// in unsigned nanoseconds, which must not wrap, and a time stamp of 0 means "not running"
// (share_check_start) or "no sample".
constexpr uint64_t kNow = 10 * kSec;

// The entry lies 5 s back and the first share check falls due 1 s after it, so at kNow a check is
// 4 s overdue. The lane also starts out doubling. A test that wants neither has to switch them off
// itself.
TarnelState compete_lane(uint64_t lanes = 1) {
    TarnelState s = new_tarnel(lane_settings(10e6));
    s.lanes = lanes;
    s.srtt = s.min_rtt = 50 * kMs;
    s.rate = 12e6;
    s.episode_rate = 20e6;
    tarnel_enter_compete(s, kNow - 5 * kSec);
    return s;
}

}  // namespace

// The window is 0.4 / lanes x (t - K)^3 + w_max packets, and the rate is window x 1,500 / 0.05.
// With K = 2 s and 5 s gone, one lane gets 0.4 x 27 + 100 = 110.8 packets, or 3.324 MB/s; each of
// two lanes grows half as fast and gets 105.4.
TEST(TarnelCompete, CubicWindowSetsTheRate) {
    struct Case {
        uint64_t lanes;
        double w_max, k;
        uint64_t since_epoch;
        double window;  // packets of 1,500 bytes per 50 ms
    } cases[] = {
        {1, 100, std::cbrt(75.0), kSec, 0.4 * std::pow(1 - std::cbrt(75.0), 3) + 100},
        {1, 100, 2.0, 2 * kSec, 100},  // at the old maximum
        {1, 100, 2.0, 5 * kSec, 0.4 * 27 + 100},
        {2, 100, 2.0, 5 * kSec, 0.2 * 27 + 100},
        {1, 1, 0.0, 0, 2},  // never below two packets
    };
    for (const Case& c : cases) {
        TarnelState s = compete_lane(c.lanes);
        s.compete_doubling = false;
        s.compete_w_max = c.w_max;
        s.compete_k = c.k;
        s.compete_epoch = kNow - c.since_epoch;
        // Left as entry set it, the check would be due at 6 s and start on this very ACK.
        s.next_share_check = kNow + kSec;
        tarnel_ack_rules(s, kNow, kNow - 50 * kMs);
        EXPECT_NEAR(s.rate, tarnel_clamp(s, c.window * 1'500 / 0.05), 1e-3) << c.since_epoch;
    }
    // Doubling belongs to the round update, so an ACK leaves the rate alone.
    TarnelState doubling = compete_lane();  // the window waits for the first loss
    tarnel_ack_rules(doubling, kNow, kNow - 50 * kMs);
    EXPECT_EQ(doubling.rate, 12e6);
}

TEST(TarnelCompete, ShareCheckHalvesTheRateForAWindow) {
    TarnelState s = compete_lane();
    EXPECT_EQ(s.next_share_check, kNow - 4 * kSec);
    tarnel_ack_rules(s, kNow, 0);  // needs a sample time
    EXPECT_EQ(s.share_check_start, 0u);
    // The slope seen before the check is saved when it starts, for comparison with the slope
    // during it.
    s.slope = 0.02;
    s.slope_z = 5;
    tarnel_ack_rules(s, kNow, kNow - 50 * kMs);
    EXPECT_EQ(s.share_check_start, kNow);
    EXPECT_EQ(s.share_check_end, kNow + 50 * kMs);
    EXPECT_EQ(s.share_slope_before, 0.02);
    // Only the pacing gain is halved, so ending the check needs no rate to be put back.
    EXPECT_EQ(s.gain, 0.5);
    tarnel_ack_rules(s, kNow + 50 * kMs, kNow + 55 * kMs);  // samples not all back
    EXPECT_EQ(s.share_check_start, kNow);
    EXPECT_EQ(s.gain, 1.0);
}

// Halving the rate takes half of this transfer's share off the bottleneck, so the share is twice
// the fall in slope, held between 0 and 1.5: 2 x (0.2 + 0.25) = 0.9 confirms, 2 x (0.2 + 0.19) =
// 0.78 does not. A check that fails to confirm clears earlier hits, so the two must be
// consecutive.
TEST(TarnelCompete, TwoConfirmingShareChecksReturnToCruise) {
    // The filtered delay before the check and during it: halving the rate
    // drains the queue when it is this transfer's own.
    struct Case {
        double before, during;
        uint32_t hits_before, hits_after;
    } cases[] = {
        {0.0, -0.5, 0, 1},  {0.0, -0.5, 1, 2}, {0.0, -0.35, 1, 0},  // a share of 0.7
        {0.2, -0.19, 0, 0},                                         // 0.78 is not enough
        {0.2, -0.25, 1, 2}, {0.0, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        TarnelState s = compete_lane();
        // The return to Cruise takes its rate from here, not from the 12 MB/s the lane was pacing
        // at.
        s.clean_round_max_rates.push_back(15e6);
        s.share_hits = c.hits_before;
        s.share_check_start = kNow;
        s.share_check_end = kNow + 50 * kMs;
        s.gain = 0.5;
        add_delay_ramp(s, kNow - 50 * kMs, kNow - kMs, kMs, 20'000, c.before);
        // This ramp starts where the first one stopped: a slope of 0.2 over 50 ms adds 10,000 us
        // to the 20,000. A jump between the two would disturb the slopes.
        add_delay_ramp(s, kNow, kNow + 56 * kMs, kMs,
                       20'000 + static_cast<int64_t>(c.before * 50'000), c.during);
        const uint64_t at = kNow + 120 * kMs;
        tarnel_ack_rules(s, at, kNow + 56 * kMs);
        EXPECT_EQ(s.share_hits, c.hits_after) << c.before << " " << c.during;
        EXPECT_NEAR(s.share, std::fmin(std::fmax(2 * (c.before - c.during), 0.0), 1.5), 1e-6);
        EXPECT_EQ(s.share_check_start, 0u);
        EXPECT_EQ(s.gain, 1.0);
        EXPECT_EQ(s.next_share_check, at + 2 * kSec);
        if (c.hits_after >= 2) {
            EXPECT_EQ(s.phase, TarnelPhase::Cruise);
            EXPECT_EQ(s.rate, 15e6);
            EXPECT_EQ(s.reference_rate, 15e6);
            // The return counts as a cut in time, so rules that wait after a cut start waiting
            // here.
            EXPECT_EQ(s.last_cut_at, at);
            EXPECT_FALSE(s.compete_doubling);
        } else {
            EXPECT_EQ(s.phase, TarnelPhase::Compete);
        }
    }
}

// Two losses beside 100 ACKs are about 2 %: above a base of 0.01, below one of 0.1. A cut also has
// to be at least one 50 ms round trip after the last one.
TEST(TarnelCompete, LossResponseCutsTheWindowBy30Percent) {
    struct Case {
        uint64_t lanes, lost;
        double base;
        uint64_t since_cut;
        bool responds;
    } cases[] = {
        {1, 1, 0, kSec, false},  // one lane needs two losses in the round
        {1, 2, 0, kSec, true},    {2, 1, 0, kSec, true},
        {1, 2, 0.1, kSec, false},  // not above the loss at entry
        {1, 2, 0.01, kSec, true}, {1, 2, 0, 49 * kMs, false},
    };
    for (const Case& c : cases) {
        TarnelState s = compete_lane(c.lanes);
        s.compete_loss_base = c.base;
        s.last_cut_at = kNow - c.since_cut;
        s.queue_delay = 5'000;
        s.round_acked = 100;
        s.round_lost = c.lost;
        tarnel_update(s, kNow);
        if (c.responds) {
            // 12 MB/s over 50 ms is a window of 400 packets.
            EXPECT_NEAR(s.compete_w_max, 400, 1e-9);
            // K is the time the curve needs to climb back to the old maximum: cbrt(300), about 6.7
            // s, for one lane. At t = 0 the curve then gives 280 packets, which is the 8.4 MB/s
            // expected below.
            EXPECT_NEAR(s.compete_k, std::cbrt(0.3 * 400 / (0.4 / c.lanes)), 1e-12);
            EXPECT_EQ(s.compete_epoch, kNow);
            EXPECT_NEAR(s.rate, 0.7 * 12e6, 1e-3);
            EXPECT_FALSE(s.compete_doubling);
            EXPECT_EQ(s.cuts_loss, 1u);
            EXPECT_EQ(s.last_cut_at, kNow);
        } else {
            EXPECT_EQ(s.rate, 24e6);  // still doubling
            EXPECT_EQ(s.cuts_loss, 0u);
        }
    }
}

TEST(TarnelCompete, AppLimitedRoundDoesNotDouble) {
    TarnelState s = compete_lane();
    s.queue_delay = 5'000;
    note_app_limited(s);
    tarnel_update(s, kNow);
    EXPECT_EQ(s.rate, 12e6);
}

// A single round at 834 us clears the count, so the three low rounds must follow each other.
TEST(TarnelCompete, ThreeLowQueueRoundsReturnToCruise) {
    TarnelState s = compete_lane();
    s.compete_doubling = false;
    // A check left open with its halved gain must not outlive Compete: the return has to clear
    // both.
    s.share_check_start = kNow;
    s.gain = 0.5;
    const double queues[] = {0, 833, 834, 0, 0, 0};  // a third of the target is 833.3
    const uint32_t counts[] = {1, 2, 0, 1, 2, 3};
    for (int round = 0; round < 6; ++round) {
        s.queue_delay = queues[round];
        tarnel_update(s, kNow + round * 50 * kMs);
        EXPECT_EQ(s.compete_low_queue_rounds, counts[round]) << round;
        EXPECT_EQ(s.phase, round == 5 ? TarnelPhase::Cruise : TarnelPhase::Compete) << round;
    }
    EXPECT_EQ(s.gain, 1.0);
    EXPECT_EQ(s.reference_rate, s.rate);
    EXPECT_EQ(s.share_check_start, 0u);
}
