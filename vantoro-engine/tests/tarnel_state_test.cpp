// Construction of the controller, its derived quantities and what the sending
// lane reads back from it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cc/tarnel.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro::engine;
using vantoro::kMs;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RateSettings settings(double start, double min, double max, uint64_t lanes = 1) {
    RateSettings r;
    r.start_rate = start;
    r.min_rate = min;
    r.max_rate = max;
    r.lanes = lanes;
    return r;
}

}  // namespace

TEST(TarnelState, StartingRate) {
    struct Case {
        double start, min, max, rate;
    } cases[] = {
        {50'000, 0, 1'000'000, 125'000},      // lowest starting rate
        {50'000, 0, 100'000, 100'000},        // but never above the cap
        {kNaN, 300'000, 1'000'000, 300'000},  // not a number: the minimum
        {kNaN, 0, 1'000'000, 125'000},        // ... then the same floor
        {kNaN, 0, 100'000, 100'000},          // ... and cap
        {100'000, 200'000, 1'000'000, 200'000},
        {2'500'000, 0, 3'125'000'000, 2'500'000},
        {5'000'000, 0, 3'000'000, 3'000'000},
    };
    for (const Case& c : cases) {
        const TarnelState s = new_tarnel(settings(c.start, c.min, c.max));
        EXPECT_EQ(s.rate, c.rate) << c.start << " " << c.min << " " << c.max;
        EXPECT_EQ(s.phase, TarnelPhase::Startup);
        EXPECT_EQ(s.gain, 1.0);
        EXPECT_EQ(s.share, 1.0);
        EXPECT_EQ(s.srtt, 100 * kMs);
        EXPECT_EQ(s.min_rtt, 100 * kMs);
        EXPECT_EQ(s.round_deadline, 0u);
    }
}

TEST(TarnelState, PacedRateStaysBetweenFloorAndCap) {
    struct Case {
        double min, max, rate, gain, paced;
    } cases[] = {
        {0, 1e6, 500'000, 1.0, 500'000},   {0, 1e6, 500'000, 10.0, 1e6},
        {0, 1e6, 500'000, 0.0, 62'500},    {100'000, 1e6, 500'000, 0.0, 100'000},
        {0, 50'000, 500'000, 0.0, 50'000},  // a cap below the lowest paced rate wins
        {0, 1e6, kNaN, 1.0, 62'500},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(settings(125'000, c.min, c.max));
        s.rate = c.rate;
        s.gain = c.gain;
        EXPECT_EQ(tarnel_pacing_rate(s), c.paced) << c.min << " " << c.max << " " << c.gain;
    }
}

TEST(TarnelState, PathKindDecidesQueueTargetAndRoundLength) {
    struct Case {
        uint64_t min_rtt, srtt;
        double jitter;
        bool lan;
        double q_target;
        uint64_t round;
    } cases[] = {
        {1'500'000, 500'000, 0, true, 12'000, 1 * kMs},  // a LAN: 1 ms round floor
        {1'999'999, 3 * kMs, 0, true, 12'000, 3 * kMs},
        {2'000'000, 5 * kMs, 0, false, 2'500, 10 * kMs},  // elsewhere: 10 ms
        {50 * kMs, 80 * kMs, 0, false, 2'500, 80 * kMs},
        {50 * kMs, 80 * kMs, 1'000, false, 3'000, 80 * kMs},  // 2 x jitter + 1 ms
        {50 * kMs, 80 * kMs, 20'000, false, 25'000, 80 * kMs},
        {1'500'000, 80 * kMs, 20'000, true, 25'000, 80 * kMs},
        {0, 80 * kMs, 0, false, 2'500, 80 * kMs},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(settings(1e6, 0, 1e9));
        s.min_rtt = c.min_rtt;
        s.srtt = c.srtt;
        s.jitter = c.jitter;
        EXPECT_EQ(tarnel_is_lan(s), c.lan) << c.min_rtt;
        EXPECT_EQ(tarnel_q_target(s), c.q_target) << c.min_rtt << " " << c.jitter;
        EXPECT_EQ(tarnel_round_length(s), c.round) << c.min_rtt << " " << c.srtt;
    }
}

TEST(TarnelState, CutBetaFollowsTheExcessQueue) {
    struct Case {
        double queue;
        double beta;
    } cases[] = {
        {0, 0.95},     {2'500, 0.95},  {7'500, 0.95},  // 5 ms over the target on 100 ms: 0.95
        {12'500, 0.9}, {27'500, 0.75}, {42'500, 0.6}, {100'000, 0.6},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(settings(1e6, 0, 1e9));
        s.min_rtt = s.srtt = 100 * kMs;
        s.queue_delay = c.queue;
        EXPECT_NEAR(tarnel_cut_beta(s), c.beta, 1e-12) << c.queue;
    }
}

TEST(TarnelState, InflightLimit) {
    struct Case {
        double rate, btl;
        uint64_t rtt;
        uint64_t limit;
    } cases[] = {
        // 50 us counts as 100 us, and a short path adds 15 ms worth of the rate.
        {1'000'000, 0, 50'000, 200 + 15'000 + 96'000},
        {1'000'000, 0, 1'999'999, 3'999 + 15'000 + 96'000},
        {1'000'000, 0, 2'000'000, 4'000 + 96'000},
        {25'000'000, 0, 50 * kMs, 2'500'000 + 96'000},
        {1'000'000, 25'000'000, 50 * kMs, 2'500'000 + 96'000},  // the larger of the two
        {0, 0, 50 * kMs, 96'000},  // nothing to pace: never below 96,000
        {1e300, 0, 50 * kMs, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) {
        TarnelState s = new_tarnel(settings(1e6, 0, 1e301));
        s.max_rate = c.rate;  // pins the paced rate
        s.rate = c.rate;
        s.round_max_delivery = c.btl;
        EXPECT_EQ(tarnel_inflight_limit(s, c.rtt), c.limit) << c.rate << " " << c.rtt;
    }
}

TEST(TarnelState, ProbeTimeoutDeadline) {
    PtoInputs none;
    EXPECT_FALSE(pto_deadline(none).has_value());

    PtoInputs first;  // before any RTT sample: 925 ms after the later of the two
    first.in_flight = true;
    first.oldest_sent_at = 5 * kMs;
    first.last_ack_at = 7 * kMs;
    EXPECT_EQ(pto_deadline(first), 932 * kMs);
    first.pto_count = 3;
    EXPECT_EQ(pto_deadline(first), 7 * kMs + 8 * 925 * kMs);
    first.pto_count = 9;  // doubling stops at 64 times
    EXPECT_EQ(pto_deadline(first), 7 * kMs + 64 * 925 * kMs);

    PtoInputs sampled = first;
    sampled.pto_count = 0;
    sampled.has_rtt_sample = true;
    sampled.srtt = 40 * kMs;
    sampled.rttvar = 100'000;  // 4 x variation below 1 ms counts as 1 ms
    EXPECT_EQ(pto_deadline(sampled), 7 * kMs + 66 * kMs);
    sampled.rttvar = 5 * kMs;
    sampled.oldest_sent_at = 9 * kMs;
    EXPECT_EQ(pto_deadline(sampled), 9 * kMs + 85 * kMs);
}

TEST(TarnelState, LossBase) {
    EXPECT_NEAR(tarnel_loss_upper_bound(0.01, 100), 0.01 + 2 * std::sqrt(0.99 * 0.01 / 100), 1e-15);
    EXPECT_NEAR(tarnel_loss_upper_bound(0.0, 100), 2 * std::sqrt(0.01 / 100), 1e-15);
    EXPECT_EQ(tarnel_loss_upper_bound(0.01, 500), 0.01);

    TarnelState s = new_tarnel(settings(1e6, 0, 1e9));
    EXPECT_EQ(tarnel_loss_base(s), 0.0);
    s.round_losses.push({1.0, 50});  // every packet lost: the base never exceeds 1
    EXPECT_EQ(tarnel_loss_base(s), 1.0);
    s.round_losses.push({0.01, 100});
    s.round_losses.push({0.02, 1000});
    EXPECT_EQ(tarnel_loss_base(s), 0.02);
    for (int i = 0; i < 20; ++i) s.round_losses.push({0.05, 1000});  // the newest 20 count
    EXPECT_EQ(s.round_losses.size(), 20u);
    EXPECT_EQ(tarnel_loss_base(s), 0.05);
}

TEST(TarnelState, BandwidthEstimates) {
    TarnelState s = new_tarnel(settings(1e6, 0, 1e9));
    EXPECT_EQ(tarnel_btl_bw(s), 0.0);
    EXPECT_EQ(tarnel_clean_delivery_max(s), 0.0);
    for (int i = 0; i < 12; ++i) s.round_max_rates.push_back(i == 0 ? 9e6 : 1e6 * i / 4);
    s.round_max_delivery = 2e6;
    EXPECT_EQ(tarnel_btl_bw(s), 2.75e6);  // the newest ten rounds and this one
    s.round_max_delivery = 3e6;
    EXPECT_EQ(tarnel_btl_bw(s), 3e6);

    s.clean_round_max_rates.push_back(4e6);
    EXPECT_EQ(tarnel_clean_delivery_max(s), 4e6);
    s.round_max_delivery = 5e6;
    EXPECT_EQ(tarnel_clean_delivery_max(s), 5e6);
    s.gain_dipped = true;  // a round with a reduced gain is not clean
    EXPECT_EQ(tarnel_clean_delivery_max(s), 4e6);
}

TEST(TarnelState, ZeroLanesCountAsOne) {
    TarnelState s = new_tarnel(settings(1e6, 0, 1e9, 0));
    EXPECT_EQ(tarnel_lanes(s), 1u);
    // The Cruise step divides by the lane count: 0 lanes step like 1.
    s.phase = TarnelPhase::Cruise;
    s.min_rtt = s.srtt = 50 * kMs;
    s.queue_delay = 1'000;  // between a third of the target and the target
    s.round_max_delivery = 25e6;
    s.rate = 10e6;
    tarnel_update(s, 10'000 * kMs);
    EXPECT_NEAR(s.rate, 10e6 + 0.25 * std::sqrt(200.0) * 125'000, 1e-3);
}
