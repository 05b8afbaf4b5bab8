// Cruise: holds, probes, the ceiling, the slope and over-target cuts per ACK,
// and the additive increase, recovery, loss cuts and the move to Compete per
// round.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tarnel_feed.hpp"

using namespace tarnel_test;

namespace {

// Far enough from zero that the tests can subtract seconds from unsigned times; 0 itself stands
// for "no hold" and "no probe" in hold_start and probe_start.
constexpr uint64_t kCruiseNow = 10 * kSec;

// A lane in Cruise at 10 MB/s on a 50 ms path (queue target 2.5 ms).
TarnelState cruise_lane() {
    TarnelState s = new_tarnel(lane_settings(10e6));
    s.phase = TarnelPhase::Cruise;
    s.srtt = s.min_rtt = 50 * kMs;
    // Rate and reference start equal, so a test can tell from the reference afterwards whether a
    // cut moved it or a restore left it alone.
    s.rate = s.reference_rate = 10e6;
    return s;
}

// The step of one round at a bottleneck of b bytes per second, one lane.
double step_of(double b) {
    // The step is worked out in Mbit/s, 125,000 bytes per second each, and is at least 0.5. At 20
    // MB/s, which is 160 Mbit/s, it is 0.25 x 12.65 = 3.16 Mbit/s, or about 395,000 bytes per
    // second.
    return std::fmax(0.25 * std::sqrt(b / 125'000), 0.5) * 125'000;
}

}  // namespace

// ---- holds ----

TEST(TarnelHold, EndsWhenTheQueueIsBackAtTheTarget) {
    // The hold paces at 0.7 x 10 MB/s; whether it restores or cuts depends on
    // what the path delivered meanwhile.
    struct Case {
        double delivered, rate;
        bool restored;
    } cases[] = {
        {9e6, 10e6, true},  // 0.9 of the hold rate: the delay came from elsewhere
        {8.9e6, 0.98 * 8.9e6, false},
        {0, 0.98 * 7e6, false},  // no delivery sample: the paced rate
    };
    // With 8.9 MB/s delivered the hold ends in a cut to 0.98 x 8.9 = 8.722 MB/s, a last_beta of
    // 0.1278; with 9 MB/s, 0.9 of the rate, it ends with the rate untouched.
    for (const Case& c : cases) {
        TarnelState s = cruise_lane();
        s.queue_delay = 20'000;
        tarnel_enter_hold(s, kCruiseNow, 0);
        EXPECT_EQ(s.holds, 1u);
        EXPECT_EQ(s.gain, 0.7);
        EXPECT_EQ(s.rate, 10e6);  // a hold leaves the rate alone
        s.delivery_rate = c.delivered;
        // The target is 2,500 us and the end of the hold includes it: 2,600 keeps holding, exactly
        // 2,500 ends it.
        s.queue_delay = 2'600;
        tarnel_ack_rules(s, kCruiseNow + 10 * kMs, 0);
        EXPECT_NE(s.hold_start, 0u);  // still above the target
        s.queue_delay = 2'500;
        tarnel_ack_rules(s, kCruiseNow + 20 * kMs, 0);
        EXPECT_EQ(s.hold_start, 0u);
        EXPECT_NEAR(s.rate, c.rate, 1e-6) << c.delivered;
        EXPECT_EQ(s.gain, 1.0);
        // Both outcomes set the time of the last cut, so even a restored rate is followed by the
        // usual wait before another cut.
        EXPECT_EQ(s.last_cut_at, kCruiseNow + 20 * kMs);
        if (c.restored) {
            EXPECT_EQ(s.stalls, 1u);
            EXPECT_EQ(s.last_beta, 0.0);
            EXPECT_EQ(s.reference_rate, 10e6);
        } else {
            EXPECT_EQ(s.cuts_slope, 1u);
            EXPECT_EQ(s.reference_rate, s.rate);
            EXPECT_EQ(s.target_rate, 10e6);  // worth returning to
            EXPECT_NEAR(s.last_beta, 1 - c.rate / 10e6, 1e-12);
        }
    }
}

// A cut followed within one smoothed RTT by a hold that restores is taken back whole: the rate
// returns to 10 MB/s and the reference to 11. One millisecond later the cut stands and only the
// hold is undone.
TEST(TarnelHold, RestoreUndoesACutJustBeforeIt) {
    for (uint64_t after_cut : {50 * kMs, 51 * kMs}) {
        TarnelState s = cruise_lane();
        // Unlike the rate on purpose: the cut overwrites the reference with the old rate, so 11
        // MB/s can only come back if the earlier value was saved.
        s.reference_rate = 11e6;
        tarnel_cut(s, kCruiseNow, 0.1);
        EXPECT_EQ(s.rate, 9e6);
        EXPECT_EQ(s.reference_rate, 10e6);
        s.queue_delay = 20'000;
        tarnel_enter_hold(s, kCruiseNow + after_cut, 0);
        // All of the 9 MB/s now set is delivered, so the hold ends in a restore and not in a cut.
        s.delivery_rate = 9e6;
        s.queue_delay = 0;
        tarnel_ack_rules(s, kCruiseNow + after_cut + kMs, 0);
        if (after_cut <= 50 * kMs) {  // within one smoothed RTT of the cut
            EXPECT_EQ(s.rate, 10e6);
            EXPECT_EQ(s.reference_rate, 11e6);
        } else {
            EXPECT_EQ(s.rate, 9e6);
            EXPECT_EQ(s.reference_rate, 10e6);
        }
    }
}

// The limit is the longer of 600 ms and 4 x (srtt - queue). At 50 ms the second is only 4 x 30 =
// 120 ms; at 400 ms it is 4 x 380 = 1,520 ms.
TEST(TarnelHold, TimesOutAndCuts) {
    struct Case {
        uint64_t srtt;
        double delivered;
        uint64_t limit;
        double rate;
    } cases[] = {
        {50 * kMs, 0, 600 * kMs, 0.98 * 7e6},
        {50 * kMs, 5e6, 600 * kMs, 0.98 * 5e6},       // forced: the floor or the best delivery
        {400 * kMs, 5e6, 4 * 380 * kMs, 0.98 * 5e6},  // a long path waits 4 x (srtt - queue)
    };
    for (const Case& c : cases) {
        TarnelState s = cruise_lane();
        s.srtt = c.srtt;
        s.queue_delay = 20'000;
        tarnel_enter_hold(s, kCruiseNow, 0);
        s.delivery_rate = c.delivered;
        // One nanosecond short of the limit the hold must still stand.
        tarnel_ack_rules(s, kCruiseNow + c.limit - 1, 0);
        EXPECT_NE(s.hold_start, 0u);
        tarnel_ack_rules(s, kCruiseNow + c.limit, 0);
        EXPECT_EQ(s.hold_start, 0u);
        EXPECT_NEAR(s.rate, c.rate, 1e-6);
        EXPECT_EQ(s.cuts_slope, 1u);
        // A hold that ends with the queue at the target returns the gain to 1.0; this one ends at
        // 20 ms of queue, so pacing stays under the new rate.
        EXPECT_EQ(s.gain, tarnel_cut_beta(s));  // the queue is still high
    }
}

TEST(TarnelHold, EndsWhenTheDelayFallsFastEnough) {
    // Filtered delays falling at 0.3 s/s drain 15 ms per 50 ms round trip.
    for (double queue : {15'000.0, 16'000.0}) {
        TarnelState s = cruise_lane();
        s.queue_delay = 20'000;
        tarnel_enter_hold(s, kCruiseNow, 0);
        const uint64_t t = kCruiseNow + 100 * kMs;
        // The ramp falls from 40,000 to 16,000 us over its 80 ms and ends at the sample time
        // handed to the rules, so the slope is fitted to a full, steady fall.
        add_delay_ramp(s, t - 80 * kMs, t, kMs, 40'000, -0.3);
        s.delivery_rate = 10e6;
        s.queue_delay = queue;
        // This is 150 ms into the hold, well before its 600 ms limit, and both queues are far
        // above the target: only the falling slope can end it.
        tarnel_ack_rules(s, t + 50 * kMs, t);
        EXPECT_NEAR(s.slope, -0.3, 1e-6);
        EXPECT_EQ(s.slope_at, t + 50 * kMs);
        EXPECT_EQ(s.hold_start == 0, queue <= 15'000) << queue;
    }
}

TEST(TarnelHold, AckGapEndsItAsAStall) {
    TarnelState s = cruise_lane();
    s.queue_delay = 20'000;
    tarnel_enter_hold(s, kCruiseNow, 0);
    // A time still ahead marks a gap in the ACKs. The hold then ends with the queue still at 20
    // ms, and the delay is counted as a stall instead of bringing a cut.
    s.increase_blocked_until = kCruiseNow + 200 * kMs;
    tarnel_ack_rules(s, kCruiseNow + 10 * kMs, 0);
    EXPECT_EQ(s.hold_start, 0u);
    EXPECT_EQ(s.rate, 10e6);
    EXPECT_EQ(s.stalls, 1u);
}

// ---- probes ----

namespace {

// A lane whose rate was cut from a 20 MB/s target that is still valid.
TarnelState lane_below_target() {
    // The target is twice the rate, valid for another 5 s, and two low-queue rounds are behind the
    // lane, so a probe may start on the next ACK that carries a sample time. Each test spoils or
    // replaces one part of this.
    TarnelState s = cruise_lane();
    s.target_rate = 20e6;
    s.target_until = kCruiseNow + 5 * kSec;
    s.low_queue_rounds = 2;
    return s;
}

}  // namespace

// Conditions that make the target pointless (two failed probes, a rate already close to it, its
// expiry) drop it; those that only ask for patience keep it for a later ACK.
TEST(TarnelProbe, StartsOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* what;
        void (*change)(TarnelState&);
        bool starts;
        bool target_kept;
    } cases[] = {
        {"all hold", [](TarnelState&) {}, true, true},
        {"one low-queue round", [](TarnelState& s) { s.low_queue_rounds = 1; }, false, true},
        {"two failed probes", [](TarnelState& s) { s.failed_probes = 2; }, false, false},
        {"rate near the target", [](TarnelState& s) { s.rate = 18e6; }, false, false},
        {"queue at a third of the target", [](TarnelState& s) { s.queue_delay = 834; }, false,
         true},
        {"no sample time", [](TarnelState&) {}, false, true},
        {"a valid ceiling",
         [](TarnelState& s) {
             // Even a ceiling above the 20 MB/s target holds the probe back while it is valid.
             s.ceiling = 30e6;
             s.ceiling_until = kCruiseNow + kSec;
         },
         false, true},
        {"the target expired", [](TarnelState& s) { s.target_until = kCruiseNow; }, false, false},
        {"the probe timer runs",
         [](TarnelState& s) {
             // The rate of 18 MB/s would drop the target, as in the case above. It is kept here,
             // which shows that a running timer ends the rule before the target is looked at.
             s.probe_timer = kCruiseNow + 1;
             s.rate = 18e6;
         },
         false, true},
    };
    for (const Case& c : cases) {
        TarnelState s = lane_below_target();
        c.change(s);
        // This case works through the ACK's arguments and not through its change function, so it
        // is found by its name: renaming it in the table alone would turn it into "all hold".
        const bool sampled = std::string(c.what) != "no sample time";
        tarnel_ack_rules(s, kCruiseNow, sampled ? kCruiseNow - 50 * kMs : 0);
        EXPECT_EQ(s.probe_start != 0, c.starts) << c.what;
        EXPECT_EQ(s.target_rate == 20e6, c.target_kept) << c.what;
        if (c.starts) {
            EXPECT_EQ(s.probe_end, kCruiseNow + 50 * kMs);
            EXPECT_EQ(s.gain, 1.25);  // 1.05 x 2, held at 1.25
            EXPECT_EQ(s.probes, 1u);
        }
    }
}

TEST(TarnelProbe, WaitsForItsSamplesThenGivesUp) {
    TarnelState s = lane_below_target();
    // The probe is put in place by hand, as if it had started at kCruiseNow and run for one round
    // trip.
    s.probe_start = kCruiseNow;
    s.probe_end = kCruiseNow + 50 * kMs;
    s.gain = 1.25;
    s.queue_delay = 5'000;  // would cut if the delay rules ran
    tarnel_ack_rules(s, kCruiseNow + 40 * kMs, kCruiseNow);
    EXPECT_EQ(s.gain, 1.25);
    // Exactly 150 ms, three round trips, after the probe's end it still waits: a sample 5 ms past
    // the end is not enough for a verdict, and the delay rules stay off although the queue is at
    // twice the target.
    tarnel_ack_rules(s, kCruiseNow + 200 * kMs, kCruiseNow + 55 * kMs);
    EXPECT_EQ(s.gain, 1.0);  // the probe window is over
    EXPECT_NE(s.probe_start, 0u);
    EXPECT_EQ(s.cuts_delay, 0u);
    // Three round trips after its end without the samples: abandoned, and the
    // delay rules run again.
    tarnel_ack_rules(s, kCruiseNow + 201 * kMs, kCruiseNow + 55 * kMs);
    EXPECT_EQ(s.probe_start, 0u);
    // Giving up is no verdict, so it does not count towards the failed probes that would drop the
    // target.
    EXPECT_EQ(s.failed_probes, 0u);
    EXPECT_EQ(s.cuts_delay, 1u);
}

// A failed probe sets the lower of the present rate and paced / (1 + slope): 8.8 / 1.1 = 8 MB/s
// replaces 10, while 12.5 / 1.1 = 11.4 does not. A rise in delay needs a real queue to count as
// failure, 2,000 us but not 1,200, and a queue above the 2,500 us target also sends the lane to
// Drain.
TEST(TarnelProbe, Verdict) {
    struct Case {
        double slope;    // of the raw delays over the probe
        double queue;    // when the verdict comes
        double history;  // paced during the probe
        double rate;
        TarnelPhase phase;
        uint32_t failed;
    } cases[] = {
        {0.0, 0, 12.5e6, 20e6, TarnelPhase::Cruise, 0},  // succeeded: the target
        {0.019, 1'000, 12.5e6, 20e6, TarnelPhase::Cruise, 0},
        {0.1, 2'000, 12.5e6, 10e6, TarnelPhase::Cruise, 1},  // 12.5 / 1.1 is above the rate
        {0.1, 2'000, 8.8e6, 8e6, TarnelPhase::Cruise, 1},
        {0.1, 1'200, 8.8e6, 20e6, TarnelPhase::Cruise, 0},  // too little queue for a rise
        {0.1, 3'000, 8.8e6, 8e6, TarnelPhase::Drain, 1},
    };
    for (const Case& c : cases) {
        TarnelState s = lane_below_target();
        s.probe_start = kCruiseNow;
        s.probe_end = kCruiseNow + 50 * kMs;
        // Dated a second early, so this was the pace in force during the whole probe.
        s.rate_history.push(kCruiseNow - kSec, c.history);
        add_delay_ramp(s, kCruiseNow, kCruiseNow + 50 * kMs, kMs, 0, c.slope);
        s.queue_delay = c.queue;
        const uint64_t at = kCruiseNow + 110 * kMs;
        // A sample 6 ms past the probe's end is late enough to judge it.
        tarnel_ack_rules(s, at, kCruiseNow + 56 * kMs);
        EXPECT_EQ(s.probe_start, 0u);
        EXPECT_NEAR(s.rate, c.rate, 1e-6) << c.slope << " " << c.queue;
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.failed_probes, c.failed);
        if (c.failed == 0) {
            EXPECT_EQ(s.reference_rate, 20e6);
            EXPECT_EQ(s.target_rate, 0.0);
        } else {
            // A failure puts off the next probe by 30 round trips, 1.5 s here.
            EXPECT_EQ(s.probe_timer, at + 30 * 50 * kMs);
            EXPECT_EQ(s.probe_floor, 62'500);
        }
        if (c.phase == TarnelPhase::Drain) {
            // Drain gets two round trips at most, paced a little under the rate so that the queue
            // empties.
            EXPECT_EQ(s.drain_deadline, at + 100 * kMs);
            EXPECT_EQ(s.gain, 0.95);
        }
    }
}

// ---- the ceiling ----

TEST(TarnelCeiling, RuleConfirmsARateSeenTwice) {
    // The 10 % is measured from the stored candidate. 11.1 is more than 10 % from 10, so it only
    // replaces it; 10 is then within 1.11 of 11.1 and confirms it. The ceiling becomes the stored
    // 11.1, and the next sighting of 10.5 averages it to 10.8.
    TarnelState s = cruise_lane();
    tarnel_apply_ceiling(s, kCruiseNow, 10e6);
    EXPECT_EQ(s.ceiling, 0.0);
    tarnel_apply_ceiling(s, kCruiseNow + kSec, 11.1e6);  // more than 10 % away
    EXPECT_EQ(s.ceiling, 0.0);
    tarnel_apply_ceiling(s, kCruiseNow + 2 * kSec, 10e6);
    EXPECT_EQ(s.ceiling, 11.1e6);
    tarnel_apply_ceiling(s, kCruiseNow + 3 * kSec, 10.5e6);
    EXPECT_EQ(s.ceiling, (11.1e6 + 10.5e6) / 2);
    // Each confirmation makes the ceiling valid for 20 s, the last moment excluded: confirmed at 3
    // s, it is valid at 22 s and no longer at 23 s.
    EXPECT_TRUE(tarnel_ceiling_valid(s, kCruiseNow + 22 * kSec));
    EXPECT_FALSE(tarnel_ceiling_valid(s, kCruiseNow + 23 * kSec));
    tarnel_apply_ceiling(s, kCruiseNow + 44 * kSec, 10.5e6);  // the candidate expired meanwhile
    // The old number stays in the field after it expires, so code has to ask tarnel_ceiling_valid
    // before using it.
    EXPECT_EQ(s.ceiling, (11.1e6 + 10.5e6) / 2);
}

// With an empty queue the rate jumps to 0.97 x 11 = 10.67 MB/s, but only once a full round trip
// has passed since the last cut.
TEST(TarnelCeiling, LowQueueReturnsToIt) {
    for (uint64_t since_cut : {49 * kMs, 50 * kMs}) {
        TarnelState s = cruise_lane();
        s.ceiling = 11e6;
        s.ceiling_until = kCruiseNow + 10 * kSec;
        s.last_cut_at = kCruiseNow - since_cut;
        tarnel_ack_rules(s, kCruiseNow, kCruiseNow - 50 * kMs);
        EXPECT_EQ(s.rate, since_cut >= 50 * kMs ? 0.97 * 11e6 : 10e6);
    }
}

TEST(TarnelCeiling, StaleCeilingIsForgotten) {
    for (uint64_t over : {1'999 * kMs, 2'000 * kMs}) {
        TarnelState s = cruise_lane();
        s.ceiling = 11e6;
        s.ceiling_until = kCruiseNow + 10 * kSec;
        s.clean_round_max_rates.push_back(6e6);  // below 0.75 x 0.97 x ceiling
        s.queue_delay = 5'000;
        s.delay_cut_timer = kCruiseNow - over;
        // Past the two round trips that must separate over-target cuts, so the cut itself is due
        // in both runs.
        s.last_cut_at = kCruiseNow - 200 * kMs;
        tarnel_ack_rules(s, kCruiseNow, 0);
        EXPECT_EQ(s.cuts_delay, 1u);
        if (over >= 2 * kSec) {
            EXPECT_EQ(s.ceiling, 0.0);
            EXPECT_EQ(s.rate, 0.9 * 6e6);  // cut by at most 10 % from what was delivered
            EXPECT_EQ(s.stalls, 0u);
        } else {
            EXPECT_EQ(s.ceiling, 11e6);
            EXPECT_EQ(s.rate, 0.98 * 6e6);  // the small cut of a queue near the ceiling
            EXPECT_EQ(s.stalls, 1u);
        }
    }
}

// ---- slope and over-target cuts ----

namespace {

// Filtered delays rising at `slope` over the 80 ms before t, paced at `paced`.
TarnelState rising_delay(double slope, double paced, uint64_t t) {
    TarnelState s = cruise_lane();
    // The pace is recorded well before the ramp, so it covers every delay sample on it; the slope
    // rule cuts from this pace and not from the lane's present rate.
    s.rate_history.push(t - kSec, paced);
    add_delay_ramp(s, t - 80 * kMs, t, kMs, 0, slope);
    return s;
}

}  // namespace

// The path carried paced / (1 + slope) = 10 / 1.1 = 9.09 MB/s, and 2 % less than that, 8.91 MB/s,
// lets the queue drain. This is still above 0.8 of the rate, so the cut is made directly and not
// through a hold.
TEST(TarnelSlopeRule, CutsByTheSlope) {
    const uint64_t t = kCruiseNow - 50 * kMs;
    TarnelState s = rising_delay(0.1, 10e6, t);
    s.queue_delay = 3'000;
    tarnel_ack_rules(s, kCruiseNow, t);
    const double x = 0.98 * 10e6 / 1.1;
    EXPECT_NEAR(s.rate, x, 1e-3);
    EXPECT_NEAR(s.last_beta, 1 - x / 10e6, 1e-9);
    EXPECT_EQ(s.cuts_slope, 1u);
    EXPECT_EQ(s.target_rate, 10e6);
    // The floor keeps what the path was found to carry, without the 2 % taken off for draining.
    EXPECT_NEAR(s.probe_floor, x / 0.98, 1e-3);
    EXPECT_EQ(s.probe_timer, kCruiseNow + 50 * kMs);
    // The round starts again at the cut, so the next round update comes a whole round trip after
    // it.
    EXPECT_EQ(s.round_deadline, kCruiseNow + 50 * kMs);
    EXPECT_EQ(s.last_cut_at, kCruiseNow);
    EXPECT_EQ(s.slope_at, kCruiseNow);
}

// A cut to 7.13 MB/s would take more than a fifth of the rate at once. The lane holds instead: the
// rate stays and only the gain drops until the delay has shown its cause.
TEST(TarnelSlopeRule, HoldsWhenTheCutWouldBeDeep) {
    const uint64_t t = kCruiseNow - 50 * kMs;
    TarnelState s = rising_delay(0.1, 8e6, t);  // 0.98 x 8 / 1.1 is below 0.8 x 10
    s.queue_delay = 3'000;
    tarnel_ack_rules(s, kCruiseNow, t);
    EXPECT_NE(s.hold_start, 0u);
    EXPECT_EQ(s.rate, 10e6);
    // The gain depends on the queue: 3 ms gives 0.85 here, while the 20 ms of the hold tests gives
    // 0.7.
    EXPECT_NEAR(s.gain, 0.85, 1e-12);
}

TEST(TarnelSlopeRule, NeedsARealQueueAndAShortfall) {
    const uint64_t t = kCruiseNow - 50 * kMs;
    {
        TarnelState s = rising_delay(0.1, 10e6, t);
        s.queue_delay = 2'500;  // not above the unadjusted target: nothing to cut
        tarnel_ack_rules(s, kCruiseNow, t);
        EXPECT_EQ(s.rate, 10e6);
        EXPECT_EQ(s.cuts_slope + s.cuts_delay + s.cuts_skipped, 0u);
    }
    {
        // The receiver got what was paced: the rising delay is somebody else's.
        TarnelState s = rising_delay(0.1, 10e6, t);
        // Running totals of 9,813 bytes per 1,000 us are 9.813 MB/s, about 0.98 of the pace.
        for (int i = 0; i <= 200; ++i) {
            s.delivery_samples.push_back({i * 1'000, static_cast<uint64_t>(i * 9'813)});
        }
        // The same queue and slope brought a cut in CutsByTheSlope, so the deliveries alone make
        // the difference here.
        s.queue_delay = 3'000;
        tarnel_ack_rules(s, kCruiseNow, t);
        EXPECT_EQ(s.cuts_slope, 0u);
        EXPECT_EQ(s.cuts_skipped, 2u);  // the slope rule, then the over-target rule
        EXPECT_EQ(s.rate, 10e6);
    }
}

// Cuts must be two round trips apart: 99 ms is too soon, 100 ms is enough. The smallest cut is 2
// %, and a queue of 16 ms leads to a hold even where deliveries keep pace, a case that is skipped
// at 5 ms.
TEST(TarnelOverTarget, Table) {
    struct Case {
        const char* what;
        double queue;
        uint64_t since_cut;
        void (*change)(TarnelState&);
        double rate;
        uint64_t cuts, skipped, holds;
    } cases[] = {
        {"at the target", 2'500, kSec, [](TarnelState&) {}, 10e6, 0, 0, 0},
        {"within the cut interval", 5'000, 99 * kMs, [](TarnelState&) {}, 10e6, 0, 0, 0},
        // 1,000 x (5,000 - 1,250) / 100 ms = 0.0375
        {"a cut", 5'000, 100 * kMs, [](TarnelState&) {}, 10e6 * (1 - 0.0375), 1, 0, 0},
        {"a small excess", 2'600, kSec, [](TarnelState&) {}, 10e6 * 0.98, 1, 0, 0},
        {"a rising slope", 5'000, kSec,
         [](TarnelState& s) {
             // The lane has no delay samples to fit a slope to, so a fresh one is set by hand, 1
             // ms old. The cut comes to 8 %, twice the slope.
             s.slope = 0.04;
             s.slope_z = 10;
             s.slope_at = kCruiseNow - kMs;
         },
         10e6 * 0.92, 1, 0, 0},
        {"a falling slope", 5'000, kSec,
         [](TarnelState& s) {
             // The queue is already draining, so the cut is skipped and counted as such.
             s.slope = -0.1;
             s.slope_z = -5;
             s.slope_at = kCruiseNow - kMs;
         },
         10e6, 0, 1, 0},
        {"deliveries keep pace", 5'000, kSec,
         [](TarnelState& s) { s.clean_round_max_rates.push_back(10.6e6); }, 10e6, 0, 1, 0},
        {"deliveries keep pace, high queue", 16'000, kSec,
         [](TarnelState& s) { s.clean_round_max_rates.push_back(10.6e6); }, 10e6, 0, 0, 1},
        {"high queue", 16'000, kSec, [](TarnelState&) {}, 10e6, 0, 0, 1},
    };
    for (const Case& c : cases) {
        TarnelState s = cruise_lane();
        // Starts above zero so that the reset checked below can be seen.
        s.low_queue_rounds = 3;
        s.queue_delay = c.queue;
        s.last_cut_at = kCruiseNow - c.since_cut;
        c.change(s);
        tarnel_ack_rules(s, kCruiseNow, kCruiseNow - 50 * kMs);
        EXPECT_NEAR(s.rate, c.rate, 1e-3) << c.what;
        EXPECT_EQ(s.cuts_delay, c.cuts) << c.what;
        EXPECT_EQ(s.cuts_skipped, c.skipped) << c.what;
        EXPECT_EQ(s.holds, c.holds) << c.what;
        // Any ACK above the target clears the low-queue rounds, even when the cut is skipped or
        // comes too soon after the last one.
        if (c.queue > 2'500 && c.holds == 0) {
            EXPECT_EQ(s.low_queue_rounds, 0u) << c.what;
        }
        if (c.cuts > 0) {
            EXPECT_EQ(s.round_deadline, kCruiseNow + 50 * kMs) << c.what;
        }
    }
}

TEST(TarnelOverTarget, NothingRunsDuringAnAckGap) {
    TarnelState s = cruise_lane();
    s.queue_delay = 16'000;
    // One nanosecond of gap left is enough to keep the rules off; without it this queue would
    // start a hold, as in the table.
    s.increase_blocked_until = kCruiseNow + 1;
    tarnel_ack_rules(s, kCruiseNow, kCruiseNow - 50 * kMs);
    EXPECT_EQ(s.holds + s.cuts_delay + s.cuts_skipped, 0u);
}

// ---- rounds ----

TEST(TarnelCruiseRound, RoundsOfFewerThan50PacketsDoNotCountLoss) {
    // Five lost beside 44 ACKs make 49 packets and are ignored; beside 45 they make 50 and a loss
    // of 5 / 50 = 0.1.
    for (uint64_t acked : {44u, 45u}) {
        TarnelState s = cruise_lane();
        for (int i = 0; i < 5; ++i) s.round_losses.push({0.0, 1'000});
        s.round_acked = acked;
        s.round_lost = 5;
        tarnel_update(s, kCruiseNow);
        if (acked + 5 < 50) {
            EXPECT_EQ(s.round_losses.size(), 5u);
            EXPECT_EQ(s.round_packets, 0u);
            EXPECT_EQ(s.loss_rounds, 0u);
        } else {
            EXPECT_EQ(s.round_losses.size(), 6u);
            EXPECT_EQ(s.round_packets, 50u);
            EXPECT_EQ(s.loss_round, 0.1);
            EXPECT_EQ(s.loss_rounds, 1u);
        }
        // Whether or not the loss counted, the round is closed: its losses move to last_round_lost
        // and the counter starts again.
        EXPECT_EQ(s.last_round_lost, 5u);
        EXPECT_EQ(s.round_lost, 0u);
    }
}

// The first round with 10 % loss only raises loss_rounds to 1; the second in a row cuts and sets
// the count back to 0.
TEST(TarnelCruiseRound, TwoLossyRoundsCut) {
    TarnelState s = cruise_lane();
    for (int i = 0; i < 5; ++i) s.round_losses.push({0.0, 1'000});
    for (int round = 0; round < 2; ++round) {
        // Needed in each round, since an increase after the first would change the 10 MB/s that
        // the expected 9 is taken from.
        note_app_limited(s);  // no increase in between
        s.round_acked = 90;
        s.round_lost = 10;
        tarnel_update(s, kCruiseNow + round * 50 * kMs);
    }
    EXPECT_EQ(s.cuts_loss, 1u);
    EXPECT_EQ(s.loss_rounds, 0u);
    EXPECT_NEAR(s.rate, 9e6, 1e-3);  // 10 % over a base of 0
}

TEST(TarnelCruiseRound, VeryShortPathsFollowTheBottleneck) {
    // Below 500,000 ns the rate is set to 1.05 x the best delivery of the round, here 10.5 MB/s.
    // The smallest RTT alone decides: srtt stays at 50 ms in both runs.
    for (uint64_t min_rtt : {499'999u, 500'000u}) {
        TarnelState s = cruise_lane();
        s.min_rtt = min_rtt;
        s.rate = 20e6;
        s.round_max_delivery = 10e6;
        s.queue_delay = 13'000;  // above the LAN target: no increase
        s.loss_rounds = 1;
        tarnel_update(s, kCruiseNow);
        EXPECT_EQ(s.rate, min_rtt < 500'000 ? 10.5e6 : 20e6);
        EXPECT_EQ(s.loss_rounds, 0u);
    }
}

TEST(TarnelCruiseRound, Increase) {
    struct Case {
        const char* what;
        double queue;
        void (*change)(TarnelState&);
        double rate;
    } cases[] = {
        {"middle band", 1'000, [](TarnelState&) {}, 10e6 + step_of(20e6)},
        {"low queue, first round", 0, [](TarnelState&) {}, 10e6 + step_of(20e6)},
        {"low queue, second round: fast recovery", 0,
         [](TarnelState& s) { s.low_queue_rounds = 1; }, 0.85 * 20e6},
        {"fast recovery to the probe floor", 0,
         [](TarnelState& s) {
             // Recovery aims at 0.85 x the floor, 12.75 MB/s, and not at the bottleneck, because
             // the rate is below 0.7 x 15 = 10.5.
             s.low_queue_rounds = 1;
             s.probe_floor = 15e6;
         },
         0.85 * 15e6},
        {"no recovery above 0.7 of the floor", 0,
         [](TarnelState& s) {
             s.low_queue_rounds = 1;
             // 0.7 x 14 = 9.8 is already below the 10 MB/s rate, so only the plain step is added.
             s.probe_floor = 14e6;
         },
         10e6 + step_of(20e6)},
        {"streak above the reference", 0,
         [](TarnelState& s) {
             // Above its reference the rate grows by one more step in each round of a streak, so
             // four rounds before this one make five steps. The floor of 12 MB/s keeps fast
             // recovery out, since 0.7 x 12 = 8.4 is below the rate.
             s.reference_rate = 8e6;
             s.increase_streak = 4;
             s.low_queue_rounds = 5;
             s.probe_floor = 12e6;
         },
         10e6 + 5 * step_of(20e6)},
        {"above the target", 3'000, [](TarnelState&) {}, 10e6},
        {"app-limited", 1'000, [](TarnelState& s) { note_app_limited(s); }, 10e6},
        {"at the ceiling", 0,
         [](TarnelState& s) {
             // At a valid ceiling the lane feels its way up by half a step, and the ceiling moves
             // up with the rate.
             s.ceiling = 10e6;
             s.ceiling_until = kCruiseNow + kSec;
         },
         10e6 + 0.5 * step_of(20e6)},
    };
    for (const Case& c : cases) {
        TarnelState s = cruise_lane();
        // The bottleneck estimate the expected steps are worked out from; the rate, at half of it,
        // stays clear of the cap tested below.
        s.round_max_delivery = 20e6;
        s.queue_delay = c.queue;
        c.change(s);
        tarnel_update(s, kCruiseNow);
        EXPECT_NEAR(s.rate, c.rate, 1e-3) << c.what;
        if (std::string(c.what) == "at the ceiling") {
            EXPECT_EQ(s.ceiling, s.rate);
        }
    }
}

TEST(TarnelCruiseRound, NeverEndsAboveTwiceTheBottleneckAndAStep) {
    // A rate far above what is delivered is brought down to 2 x 4 MB/s plus one step of about
    // 177,000 bytes per second, even though the low queue would allow an increase.
    TarnelState s = cruise_lane();
    s.rate = 20e6;
    s.round_max_delivery = 4e6;
    s.queue_delay = 1'000;
    tarnel_update(s, kCruiseNow);
    EXPECT_NEAR(s.rate, 8e6 + step_of(4e6), 1e-3);
    // Several lanes share the step: two lanes of 12.5 MB/s make 200 Mbit/s.
    TarnelState two = cruise_lane();
    // The step is taken from the sum of the lanes and then divided among them: 0.25 x sqrt(200) /
    // 2 = 1.77 Mbit/s each, so that together they grow like one flow.
    two.lanes = 2;
    two.round_max_delivery = 12.5e6;
    two.queue_delay = 1'000;
    tarnel_update(two, kCruiseNow);
    EXPECT_NEAR(two.rate, 10e6 + 0.25 * std::sqrt(200.0) / 2 * 125'000, 1e-3);
}

TEST(TarnelCruiseRound, LosingGroundForEightRoundsStartsCompete) {
    struct Case {
        uint32_t rounds_before;
        double rate, btl;
        bool competes;
    } cases[] = {
        {7, 11e6, 14e6, true},
        {6, 11e6, 14e6, false},
        {7, 12e6, 14e6, false},  // still 0.6 of the episode's rate
        {7, 11e6, 15e6, false},  // the path still delivers 0.75 of it
    };
    for (const Case& c : cases) {
        TarnelState s = cruise_lane();
        s.high_queue_rounds = c.rounds_before;
        s.episode_rate = 20e6;
        s.rate = c.rate;
        s.round_max_delivery = c.btl;
        s.queue_delay = 5'000;
        // An arbitrary mark, to show that entry saves the recent smallest delay.
        s.owd_recent_min = 1'234;
        tarnel_update(s, kCruiseNow);
        EXPECT_EQ(s.high_queue_rounds, c.rounds_before + 1);
        if (c.competes) {
            EXPECT_EQ(s.phase, TarnelPhase::Compete);
            EXPECT_EQ(s.rate, 11e6);
            EXPECT_EQ(s.gain, 1.0);
            EXPECT_TRUE(s.compete_doubling);
            EXPECT_EQ(s.compete_entries, 1u);
            EXPECT_EQ(s.compete_owd_at_entry, 1'234);
            EXPECT_EQ(s.next_share_check, kCruiseNow + kSec);
            EXPECT_EQ(s.share, 0.0);
        } else {
            EXPECT_EQ(s.phase, TarnelPhase::Cruise);
        }
    }
}

// The episode starts from the reference of 12 MB/s and not from the present 10, so ground lost
// just before the queue rose counts too. A single round back at the target ends the episode and
// clears its count.
TEST(TarnelCruiseRound, HighQueueEpisodeRemembersTheRateAtItsStart) {
    TarnelState s = cruise_lane();
    s.reference_rate = 12e6;
    s.queue_delay = 5'000;
    tarnel_update(s, kCruiseNow);
    EXPECT_EQ(s.high_queue_rounds, 1u);
    EXPECT_EQ(s.episode_rate, 12e6);
    s.queue_delay = 2'500;
    tarnel_update(s, kCruiseNow + 50 * kMs);
    EXPECT_EQ(s.high_queue_rounds, 0u);
}
