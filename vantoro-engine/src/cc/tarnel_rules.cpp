// The phase rules: what each ACK may change (Startup's early exits, Cruise's
// holds, probes and delay cuts, Compete's cubic window and share checks) and
// what each round end changes (loss statistics, bandwidth history, the round
// transitions between phases, Cruise's increase and Compete's loss response).

#include <algorithm>
#include <cmath>

#include "cc/tarnel.hpp"
#include "tarnel_internal.hpp"

namespace vantoro::engine {

using namespace tarnel_detail;

namespace {

// Adjusts the sending rate and its gain from measured queue delay, delivery rate and loss. Two
// entry points drive it: tarnel_ack_rules runs the current phase's quick reactions for an ACK, and
// tarnel_update closes a round, refreshes the histories and then runs that phase's round rules.
// Both work on one TarnelState, so a hold, probe or share check begun on one ACK is finished by a
// later one. Times are in nanoseconds, queue delay is in microseconds and rates are in bytes per
// second. A start time of 0 means that nothing is running, and a sample time of 0 means there is
// no sample to fit.
double z_of(const SlopeFit& fit) {
    // A fit with no error gets a score of 0, so it fails tests such as slope_z > 8 however steep
    // it is.
    return fit.error > 0 ? fit.slope / fit.error : 0.0;
}

// Leaves slope_at alone: hold_rules and slope_rule set it themselves, and over_target_rule
// compares it with the last cut to see whether the stored slope is recent.
void record_fit(TarnelState& s, const SlopeFit& fit) {
    s.slope = fit.slope;
    s.slope_z = z_of(fit);
}

// Startup ends: Drain at the bottleneck estimate (when there is one) with a
// reduced gain, for one round.
void drain_from_startup(TarnelState& s) {
    s.phase = TarnelPhase::Drain;
    const double b = tarnel_btl_bw(s);
    // Without an estimate the phase still changes, but rate and gain stay as they were.
    if (b > 0) {
        s.rate = b;
        s.gain = 0.75;
    }
}

// Call this after the new rate is set, because reference_rate copies it. Setting last_cut_at to
// now also makes Cruise's cut intervals count from the exit.
void rebase_after_startup(TarnelState& s, uint64_t now) {
    s.startup_slope_hits = 0;
    s.reference_rate = s.rate;
    s.last_cut_at = now;
    s.drain_deadline = s.round_deadline = now + tarnel_round_length(s);
}

// ---- Startup, per ACK ----

void startup_ack_rules(TarnelState& s, uint64_t now, uint64_t t) {
    const double q = s.queue_delay;
    const double q_target = tarnel_q_target(s);
    if (q > std::fmax(2 * q_target, 5'000.0)) {
        // The first ACK over the limit only records time and delay. Later ones leave once an srtt
        // has passed and the delay has grown by half, say from 6,000 to 9,000 us, or at any moment
        // above the higher of 8 targets and 20,000 us.
        if (s.startup_queue_since == 0) {
            s.startup_queue_since = now;
            s.startup_queue_first = q;
        } else if (!((now - s.startup_queue_since < s.srtt || q < 1.5 * s.startup_queue_first) &&
                     q <= std::fmax(8 * q_target, 20'000.0))) {
            // The queue stays high: leave at once.
            drain_from_startup(s);
            rebase_after_startup(s, now);
            tarnel_clamp_rate(s);
            return;
        }
    } else {
        // One ACK back under the limit forgets the episode, so the next one is timed afresh.
        s.startup_queue_since = 0;
    }

    // Slope test.
    if (t == 0) return;
    const uint64_t w = std::max(40 * kMs, s.srtt / 2);
    const auto fit = fit_delay_slope(s, sat_sub(t, w), t, DelayColumn::Raw);
    if (!fit) return;
    record_fit(s, *fit);
    const double slope = fit->slope;
    // The queue must also hold a quarter of what the slope would have built over the window. A
    // slope of 0.4 over 40 ms builds 16,000 us, so q must be at least 4,000 us.
    if (!(slope > 0.25 && slope > 4 * fit->error &&
          q >= 0.25 * slope * static_cast<double>(w) / 1'000)) {
        s.startup_slope_hits = 0;
        return;
    }
    // A fit that fails the test resets the count, but an ACK without a fit returned earlier and
    // leaves it alone.
    const bool second = s.startup_slope_hits >= 1;
    s.startup_slope_hits += 1;
    if (!second) return;

    // Two rising fits in a row: leave by the slope, at the rate the path took
    // in half a window ago, scaled down by how fast the queue grew.
    const double r = tarnel_rate_in_effect(s, sat_sub(t, w / 2));
    drain_from_startup(s);
    const double b = tarnel_btl_bw(s);
    // A queue that grows by slope seconds per second means the path drained only r / (slope + 1).
    // At slope 0.5, a rate of 15 MB/s becomes 10 MB/s.
    double x = r / (slope + 1);
    if (x > 0) {
        // A result near the bottleneck estimate gives way to it: with b at 12 MB/s, anything from
        // 9 to 18 MB/s becomes 12.
        if (b > 0 && 0.75 * b <= x && x <= 1.5 * b) x = b;
        s.rate = x;
        s.gain = 0.75;
    }
    // Runs after the slope-based rate has replaced the one from drain_from_startup, so that the
    // reference is the rate finally chosen.
    rebase_after_startup(s, now);
    tarnel_clamp_rate(s);
}

// ---- Cruise, per ACK ----

struct CruiseWindows {
    uint64_t wc;  // hold and slope window
    uint64_t wp;  // probe window
    uint64_t ic;  // cut interval
};

// The fixed minimums rule on short paths: an srtt of 40 ms gives 80, 50 and 100 ms, while 200 ms
// gives 100, 100 and 300 ms.
CruiseWindows cruise_windows(const TarnelState& s) {
    return CruiseWindows{
        std::max(80 * kMs, s.srtt / 2),
        std::max(50 * kMs, s.srtt / 2),
        std::max(100 * kMs, static_cast<uint64_t>(1.5 * static_cast<double>(s.srtt))),
    };
}

// A. While a hold runs. Returns when the hold has been dealt with for this ACK.
void hold_rules(TarnelState& s, uint64_t now, uint64_t t, const CruiseWindows& win) {
    const double q = s.queue_delay;
    // Both maxima are updated before any exit below, so the ACK that ends the hold still counts in
    // them.
    s.hold_max_delivery = std::fmax(s.hold_max_delivery, s.delivery_rate);
    s.hold_queue = std::fmax(s.hold_queue, q);
    if (now < s.increase_blocked_until) {
        s.hold_max_delivery = std::fmax(s.hold_max_delivery, s.hold_rate);
        tarnel_end_hold(s, now, false);
        return;
    }
    if (q <= tarnel_q_target(s)) {
        tarnel_end_hold(s, now, false);
        return;
    }
    if (t != 0) {
        if (const auto fit = fit_delay_slope(s, sat_sub(t, win.wc), t, DelayColumn::Filtered)) {
            record_fit(s, *fit);
            s.slope_at = now;
            // A falling queue ends the hold early only if it would be empty within one srtt at
            // this pace. At slope -0.5 and an srtt of 40 ms that covers up to 20,000 us.
            if (fit->slope < -0.2 && fit->slope < -3 * fit->error &&
                q * 1'000 <= -fit->slope * static_cast<double>(s.srtt)) {
                tarnel_end_hold(s, now, false);
                return;
            }
        }
    }
    // h is the round trip without its queue, at least 10 ms. An srtt of 250 ms with 50,000 us of
    // queue gives 200 ms, so the hold may last 800 ms. Only this timeout passes true to
    // tarnel_end_hold.
    const uint64_t h = std::max(sat_sub(s.srtt, us_to_ns(q)), 10 * kMs);
    const uint64_t limit = h <= 150 * kMs ? 600 * kMs : 4 * h;
    if (now - s.hold_start >= limit) tarnel_end_hold(s, now, true);
}

// Waiting ends the work for this ACK, while Settled lets cruise_ack_rules go on to the ceiling and
// cut rules with the same ACK.
enum class ProbeOutcome { Waiting, Settled };

// B1-B3. A running probe: wait for its samples, then judge it.
ProbeOutcome settle_probe(TarnelState& s, uint64_t now, uint64_t t, const CruiseWindows&) {
    // The raised gain stops by the clock, before the samples that judge the probe have arrived.
    if (now >= s.probe_end) s.gain = 1;
    if (t <= s.probe_end + 5 * kMs) {
        // Giving up after three srtt keeps a probe from blocking the cut rules for good. Target
        // and timer are untouched, so a later ACK may probe again.
        if (now <= s.probe_end + 3 * s.srtt) return ProbeOutcome::Waiting;
        s.probe_start = s.probe_end = 0;  // the samples did not come back in time
        s.gain = 1;
        return ProbeOutcome::Settled;
    }
    // The limits are copied first because the fields are cleared before the interval is used
    // below.
    const uint64_t start = s.probe_start, end = s.probe_end;
    const auto fit = fit_delay_slope(s, start, end, DelayColumn::Raw);
    s.probe_start = s.probe_end = 0;
    s.gain = 1;
    const double q = s.queue_delay;
    if (fit) record_fit(s, *fit);
    // A probe fails only on a clear rise that the queue confirms; without a fit it counts as
    // passed.
    if (fit && fit->slope >= 0.02 && fit->slope >= 4 * fit->error &&
        q >= 0.25 * fit->slope * static_cast<double>(end - start) / 1'000) {
        // The probe raised the delay: the path has no room for the target.
        const double x = max_rate_since(s, start, end) / (fit->slope + 1);
        // A failed probe may lower the rate but not raise it.
        if (x < s.rate) {
            s.rate = x;
            tarnel_clamp_rate(s);
        }
        s.probe_floor = std::fmax(tarnel_floor(s), std::fmin(s.probe_floor, s.rate));
        s.probe_timer = now + 30 * tarnel_round_length(s);
        // The second failure stops further probes, since maybe_start_probe asks for fewer than
        // two, and once the timer is due the target is dropped.
        s.failed_probes += 1;
        // If the probe left the queue above target, Drain empties it for at most about two rounds
        // instead of waiting for Cruise's cuts.
        if (q > tarnel_q_target(s)) {
            s.phase = TarnelPhase::Drain;
            s.drain_deadline = now + 2 * tarnel_round_length(s);
            s.gain = tarnel_cut_beta(s);
            s.last_cut_at = now;
        }
    } else {
        // The target becomes both rate and reference before it is cleared, so the same target is
        // not probed twice.
        s.rate = s.target_rate;
        s.reference_rate = s.target_rate;
        s.probe_floor = 0;
        s.target_rate = 0;
        s.low_queue_rounds = s.increase_streak = 0;
        tarnel_clamp_rate(s);
    }
    return ProbeOutcome::Settled;
}

// B4-B5. Without a probe: start one towards a valid target, or let the target go.
// Returns true when a probe started.
bool maybe_start_probe(TarnelState& s, uint64_t now, uint64_t t, const CruiseWindows& win) {
    if (s.target_rate > 0 && tarnel_target_valid(s, now) && now >= s.probe_timer &&
        s.rate < 0.9 * s.target_rate && s.failed_probes < 2 &&
        s.queue_delay < tarnel_q_target(s) / 3 && s.low_queue_rounds >= 2 && t != 0 &&
        !tarnel_ceiling_valid(s, now)) {
        s.probe_start = now;
        s.probe_end = now + win.wp;
        // The gain aims 5 % past the target within its limits: a target of 10 MB/s at a rate of 8
        // asks for 1.31 and gets 1.25. The lower limit on the divisor avoids dividing by zero.
        s.gain = clamp_into(1.05 * s.target_rate / std::fmax(s.rate, 1.0), 1.15, 1.25);
        s.probes += 1;
        return true;
    }
    // Before the timer is due the target is kept even if it no longer qualifies. After that it
    // goes when it is invalid, has failed twice or is within 10 % of the rate.
    if (now >= s.probe_timer) {
        const bool keep =
            tarnel_target_valid(s, now) && s.failed_probes < 2 && s.rate < 0.9 * s.target_rate;
        if (!keep) {
            s.target_rate = 0;
            s.probe_floor = 0;
        }
    }
    return false;
}

// C1. Near a remembered ceiling.
void ceiling_rules(TarnelState& s, uint64_t now, const CruiseWindows& win) {
    const double q = s.queue_delay;
    const double q_target = tarnel_q_target(s);
    if (q > q_target) {
        s.low_queue_rounds = s.increase_streak = 0;
        // Marks the start of the spell above target, and is cleared as soon as the queue is back
        // at or below it.
        if (s.delay_cut_timer == 0) s.delay_cut_timer = now;
        const double d = tarnel_clean_delivery_max(s);
        // The limit is about 73 % of the ceiling: with a ceiling of 100 Mbit/s, clean deliveries
        // must stay below 72.75 when the spell is two seconds old.
        if (d > 0 && d < 0.75 * 0.97 * s.ceiling && now - s.delay_cut_timer >= 2 * kSec) {
            // The path no longer delivers near the ceiling: forget it.
            s.delay_cut_timer = 0;
            s.ceiling = s.ceiling_candidate = 0;
            tarnel_cut(s, now, clamp_into(1 - d / s.rate, 0.02, 0.1));
            s.cuts_delay += 1;
            if (q > std::fmax(2 * q_target, 5'000.0)) s.gain = tarnel_cut_beta(s);
            s.round_deadline = now + tarnel_round_length(s);
        } else if (now - s.last_cut_at >= win.ic) {
            // While the ceiling still holds, a long queue costs just 2 % per cut interval.
            tarnel_cut(s, now, 0.02);
            s.cuts_delay += 1;
            s.stalls += 1;
        }
        return;
    }
    s.delay_cut_timer = 0;
    // With the queue nearly empty the rate returns to 97 % of the ceiling in one step, but not
    // before a queue-free round trip has passed since the last cut, so that the cut can show its
    // effect.
    if (s.rate < 0.97 * s.ceiling && q < q_target / 3 &&
        now - s.last_cut_at >= std::max(sat_sub(s.srtt, us_to_ns(q)), 10 * kMs)) {
        s.rate = 0.97 * s.ceiling;
        tarnel_clamp_rate(s);
    }
}

// C2, slope rule. Returns true when it finished the delay rules for this ACK.
bool slope_rule(TarnelState& s, uint64_t now, uint64_t t, const CruiseWindows& win) {
    const uint64_t s0 = sat_sub(t, win.wc);
    // The whole window must lie after the last cut; otherwise the fit would mix in delay built at
    // the old rate and cut twice for one queue.
    if (!(now - s.last_cut_at >= s.srtt && t != 0 && s0 >= s.last_cut_at)) return false;
    const auto fit = fit_delay_slope(s, s0, t, DelayColumn::Filtered);
    if (!fit) return false;
    record_fit(s, *fit);
    s.slope_at = now;
    const double slope = fit->slope;
    const double q = s.queue_delay;
    if (!(slope > 0.05 && s.slope_z > 8 &&
          q >= 0.25 * slope * static_cast<double>(win.wc) / 1'000)) {
        return false;
    }
    const double base = tarnel_is_lan(s) ? 12'000.0 : 2'500.0;
    const auto f = tarnel_delivery_shortfall(s, t);
    if (q <= base) return false;
    // At slope 0.25 the path should fail to deliver 0.2 of what is sent, so a shortfall under 0.1
    // clears this lane. Returning false still lets over_target_rule look at the queue.
    if (f && *f < 0.5 * slope / (slope + 1)) {
        // The path still delivers what is sent: the queue is not ours.
        s.cuts_skipped += 1;
        return false;
    }
    // Taken before tarnel_cut changes the rate, because the hold test and last_beta both need the
    // rate from before the cut.
    const double r0 = s.rate;
    const double x = 0.98 * max_rate_since(s, s0, t) / (slope + 1);
    // If the slope asks for a drop of more than 20 %, a hold takes the place of a direct cut.
    if (x < 0.8 * r0) {
        tarnel_enter_hold(s, now, slope);
        return true;
    }
    tarnel_cut(s, now, clamp_into(2 * slope, 0.02, 0.1));
    // The slope's own result wins if it is lower than the cut. last_beta is then worked out again
    // to cover the whole drop: from 100 to 85 gives 0.15.
    if (x < s.rate) {
        s.rate = x;
        tarnel_clamp_rate(s);
        s.last_beta = 1 - s.rate / r0;
    }
    // Dividing by 0.98 takes the 2 % margin out again, so the floor is the estimated path rate
    // itself.
    tarnel_set_probe_floor(s, now, x / 0.98);
    s.cuts_slope += 1;
    if (q > std::fmax(2 * tarnel_q_target(s), 5'000.0)) s.gain = tarnel_cut_beta(s);
    s.round_deadline = now + tarnel_round_length(s);
    return true;
}

// Ends the run of increases without touching last_cut_at, so the next ACK may judge the queue
// again at once.
void skip_cut(TarnelState& s) {
    s.cuts_skipped += 1;
    s.low_queue_rounds = s.increase_streak = 0;
}

// C2, over-target rule: the queue delay is above the target.
void over_target_rule(TarnelState& s, uint64_t now, uint64_t t, const CruiseWindows& win) {
    const double q = s.queue_delay;
    const double q_target = tarnel_q_target(s);
    if (!(q > q_target)) return;
    if (now - s.last_cut_at < win.ic) {
        s.low_queue_rounds = s.increase_streak = 0;
        return;
    }
    // A slope measured before the last cut says nothing about the queue since, so it can neither
    // excuse a cut nor deepen one.
    const bool fresh_fit = s.last_cut_at < s.slope_at;
    if (fresh_fit && s.slope < 0 && s.slope_z < -3) {
        skip_cut(s);  // the delay is already falling
        return;
    }
    const double d = tarnel_clean_delivery_max(s);
    const bool rising = fresh_fit && s.slope_z > 3;
    const double sl = rising ? std::fmax(s.slope, 0.0) : 0.0;
    if (rising && sl > 0) {
        const auto f = tarnel_delivery_shortfall(s, t);
        if (f && *f < 0.5 * sl / (sl + 1) && *f < 0.02) {
            skip_cut(s);
            return;
        }
    }
    const double high = std::fmax(4 * q_target, 15'000.0);
    // Clean deliveries at least 5 % above the rate argue against a plain cut: a moderate queue is
    // left alone and a very long one starts a hold.
    if (d > 0 && 0.95 * d >= s.rate) {
        // Deliveries keep pace with the rate.
        if (q <= high) {
            skip_cut(s);
        } else {
            tarnel_enter_hold(s, now, sl);
        }
        return;
    }
    if (q <= high) {
        // The cut is the share that drains the queue to half the target in one cut interval. With
        // a target of 2,000 us, q at 8,000 and an interval of 100 ms, 7 ms of 100 gives 0.07.
        double f = clamp_into(
            1'000 * std::fmax(q - 0.5 * q_target, 0.0) / static_cast<double>(win.ic), 0.02, 0.1);
        // A rising queue needs more than draining, so twice the slope applies if larger: 0.04
        // turns 0.07 into 0.08.
        if (rising && s.slope > 0) f = std::fmax(f, std::fmin(0.1, 2 * s.slope));
        tarnel_cut(s, now, f);
        s.cuts_delay += 1;
        s.round_deadline = now + tarnel_round_length(s);
    } else {
        tarnel_enter_hold(s, now, sl);
    }
}

// The order decides which rule owns the ACK: a hold shuts out everything else, then come the
// probe, the ceiling and the slope, and the over-target rule sees only what the others let
// through.
void cruise_ack_rules(TarnelState& s, uint64_t now, uint64_t t) {
    const CruiseWindows win = cruise_windows(s);
    if (s.hold_start != 0) {
        hold_rules(s, now, t, win);
        return;
    }
    if (s.probe_start != 0) {
        if (settle_probe(s, now, t, win) == ProbeOutcome::Waiting) return;
    } else if (maybe_start_probe(s, now, t, win)) {
        return;
    }
    if (now < s.increase_blocked_until) return;
    // Above about 98 % of the ceiling the rate has outgrown it, and the ordinary delay rules apply
    // again.
    if (tarnel_ceiling_valid(s, now) && s.rate <= 1.01 * 0.97 * s.ceiling) {
        ceiling_rules(s, now, win);
        return;
    }
    if (slope_rule(s, now, t, win)) return;
    over_target_rule(s, now, t, win);
}

// ---- Compete, per ACK ----

void compete_ack_rules(TarnelState& s, uint64_t now, uint64_t t) {
    const double lanes = static_cast<double>(tarnel_lanes(s));
    // While doubling, the rate belongs to compete_round; the curve takes over after the first loss
    // cut.
    if (!s.compete_doubling) {
        // c is negative until compete_k seconds have passed, so the window climbs back to
        // compete_w_max, flattens there and then grows faster. For one lane and 100 packets k is
        // 4.22 s, and the curve starts at 70, just where the cut left it.
        const double c = static_cast<double>(sat_sub(now, s.compete_epoch)) / 1e9 - s.compete_k;
        const double w = 0.4 / lanes * c * c * c + s.compete_w_max;
        s.rate = tarnel_clamp(s, std::fmax(w, 2.0) * 1'500 / (static_cast<double>(s.srtt) / 1e9));
    }

    const uint64_t wp = std::max(50 * kMs, s.srtt / 2);
    if (s.share_check_start != 0) {
        if (now >= s.share_check_end) s.gain = 1;
        if (!(t > s.share_check_end + 5 * kMs)) return;
        const uint64_t start = s.share_check_start, end = s.share_check_end;
        const auto before = fit_delay_slope(s, sat_sub(start, wp), start, DelayColumn::Filtered);
        // An earlier slope within three errors of zero counts as flat, so noise is not credited to
        // this lane.
        s.share_slope_before =
            before && std::fabs(before->slope) > 3 * before->error ? before->slope : 0.0;
        if (const auto during = fit_delay_slope(s, start, end, DelayColumn::Filtered)) {
            const double s2 = during->slope, e2 = during->error;
            s.slope = s2;
            s.slope_z = e2 > 0 ? s2 / e2 : 0.0;
            // Halving the rate of a lane that fills the path alone lowers the slope by 0.5, which
            // gives a share of 1. A change from 0.1 to -0.35 gives 0.9.
            const double v = 2 * (s.share_slope_before - s2);
            if (std::isfinite(v) && (e2 > 0 || s2 < 0)) {
                s.share = clamp_into(v, 0.0, 1.5);
                // The hits must come in a row: a judged check without a clear fall or with a share
                // of 0.8 or less starts over.
                s.share_hits = s2 < -2 * e2 && s.share > 0.8 ? s.share_hits + 1 : 0;
                if (s.share_hits >= 2) {
                    // Halving the rate drained the queue twice: it is our own.
                    s.phase = TarnelPhase::Cruise;
                    const double d = tarnel_clean_delivery_max(s);
                    if (d > 0) s.rate = d;
                    s.reference_rate = s.rate;
                    s.increase_streak = 0;
                    s.high_queue_rounds = 0;
                    s.compete_doubling = false;
                    s.last_cut_at = now;
                    tarnel_clamp_rate(s);
                }
            }
        }
        s.share_check_start = s.share_check_end = 0;
        s.gain = 1;
        s.next_share_check = now + 2 * kSec;
        return;
    }
    if (t != 0 && now >= s.next_share_check) {
        s.share_check_start = now;
        s.share_check_end = now + wp;
        s.share_slope_before = std::fabs(s.slope_z) > 3 ? s.slope : 0.0;
        s.gain = 0.5;
    }
}

// ---- Round update, per phase ----

void startup_round(TarnelState& s, uint64_t now, double v, double b, double m, bool limited) {
    bool plateau = false;
    // The mark moves only on growth of 25 % or more, so slow growth adds up across rounds. A round
    // without an estimate counts as flat.
    if (b > 0 && b >= 1.25 * s.startup_bw_mark) {
        s.startup_bw_mark = b;
        s.startup_flat_rounds = 0;
    } else {
        s.startup_flat_rounds += 1;
        plateau = s.startup_flat_rounds >= 3;
    }
    bool jump = false;
    if (s.round_packets >= 200 && s.prev_round_packets >= 200) {
        const double n1 = static_cast<double>(s.round_packets);
        const double n2 = static_cast<double>(s.prev_round_packets);
        // Taking at least one loss per round keeps the spread above zero. With 400 packets in each
        // round and no earlier loss, the limit is about 0.034, so a loss of 0.05 is a jump.
        const double p1 = std::fmax(v, 1 / n1);
        const double p2 = std::fmax(s.prev_loss_round, 1 / n2);
        jump = v - s.prev_loss_round >
               std::fmax(3 * std::sqrt(p1 * (1 - p1) / n1 + p2 * (1 - p2) / n2), 0.02);
    }
    if (plateau || jump || v > m + 0.1) {
        drain_from_startup(s);
        rebase_after_startup(s, now);
        return;
    }
    // A round limited by the application did not test the current rate, so it gives no ground for
    // raising it.
    if (limited) return;
    if (s.expect_rate) {
        // Doubling up to just past the expected rate, then 10 % per round.
        s.rate = std::fmin(2 * s.rate, std::fmax(1.1 * *s.expect_rate, 1.1 * s.rate));
    } else {
        s.rate = 2 * s.rate;
    }
}

void drain_round(TarnelState& s, uint64_t now, double q) {
    // Drain has no per-ACK rules, so it can end only here, at a round end; the deadline ends it
    // even if the queue never clears.
    if (q <= tarnel_q_target(s) || now >= s.drain_deadline) {
        s.phase = TarnelPhase::Cruise;
        s.gain = 1;
    } else {
        s.gain = tarnel_cut_beta(s);
    }
}

void count_high_queue(TarnelState& s, double q) {
    if (q > tarnel_q_target(s)) {
        // Kept from the first high round as the yardstick for the whole episode; cruise_round
        // later measures lost ground against it.
        if (s.high_queue_rounds == 0) s.episode_rate = std::fmax(s.rate, s.reference_rate);
        s.high_queue_rounds += 1;
    } else {
        s.high_queue_rounds = 0;
    }
}

void cruise_round(TarnelState& s, uint64_t now, double v, double b, double m, double q,
                  bool limited) {
    // A hold owns rate and gain, so the round only keeps the high-queue count going.
    if (s.hold_start != 0) {
        count_high_queue(s, q);
        return;
    }
    const double q_target = tarnel_q_target(s);
    const double high = std::fmax(4 * q_target, 15'000.0);
    const double lanes = static_cast<double>(tarnel_lanes(s));

    // 1. Gain.
    if (tarnel_ceiling_valid(s, now)) {
        s.gain = q > high && s.rate > 1.01 * 0.97 * s.ceiling ? tarnel_cut_beta(s) : 1.0;
    } else {
        s.gain = q > high ? tarnel_cut_beta(s) : 1.0;
    }

    // 2. Step: a quarter of the square root of the transfer's Mbit/s, per lane.
    const double j =
        std::fmax(0.25 * std::sqrt(std::fmax(b * lanes / 125'000, 1.0)) / lanes, 0.5) * 125'000;

    // 3. Loss rounds (never on very short paths).
    if (b > 0 && s.min_rtt >= 1 && s.min_rtt <= 499'999) {
        // On these short paths the rate is tied to within 5 % of the estimate instead of reacting
        // to loss. A min_rtt of 0 does not count as short.
        s.rate = std::fmin(s.rate, 1.05 * b);
        s.loss_rounds = 0;
    } else if ((s.min_rtt >= 500'000 || s.min_rtt == 0) && q <= q_target &&
               v - m > std::fmax(m, 0.02) && now >= s.increase_blocked_until) {
        s.loss_rounds += 1;
    } else {
        s.loss_rounds = 0;
    }

    // 4. High queue: a lane that keeps losing ground to other traffic competes.
    bool compete = false;
    if (q > q_target) {
        if (s.high_queue_rounds > 0) {
            s.high_queue_rounds += 1;
            // From an episode rate of 100, both the rate below 60 and the estimate below 75 are
            // needed, after eight high rounds in a row.
            if (s.high_queue_rounds >= 8 && s.rate < 0.6 * s.episode_rate &&
                b < 0.75 * s.episode_rate) {
                tarnel_enter_compete(s, now);
                compete = true;
            }
        } else {
            s.episode_rate = std::fmax(s.rate, s.reference_rate);
            s.high_queue_rounds = 1;
        }
    } else {
        s.high_queue_rounds = 0;
    }

    if (!compete) {
        if (s.loss_rounds >= 2 && now - s.last_cut_at >= 2 * s.srtt) {
            // 5. Loss cut.
            tarnel_cut(s, now, clamp_into(v - m, 0.05, 0.3));
            s.cuts_loss += 1;
            s.loss_rounds = 0;
        } else if (q > q_target || limited) {
            // 6. No increase.
            s.low_queue_rounds = s.increase_streak = 0;
        } else if (q < q_target / 3) {
            s.low_queue_rounds += 1;
            const uint32_t n = s.low_queue_rounds;
            const double p = s.probe_floor > 0 ? std::fmin(s.probe_floor, b) : b;
            // With p at 100, a rate of 60 jumps to 85 after two quiet rounds instead of climbing
            // there in steps.
            if (p > 0 && n >= 2 && s.rate < 0.7 * p) {
                // Fast recovery towards what the path delivered.
                s.rate = 0.85 * p;
                if (tarnel_ceiling_valid(s, now)) s.rate = std::fmin(s.rate, 0.97 * s.ceiling);
                s.increase_streak = 0;
            } else {
                s.increase_streak = s.rate > 1.05 * s.reference_rate ? s.increase_streak + 1 : 0;
                double multiplier = 1;
                // Steps grow with the streak only while the rate stays close to the estimate
                // corrected for base loss: 100 at 2 % loss allows up to about 105. The streak is
                // at least 1 here, so the step does not shrink.
                if (b > 0 && s.rate < b / (1 - std::fmin(m, 0.5)) * 1.03 &&
                    s.rate > 1.05 * s.reference_rate) {
                    multiplier = std::min<uint32_t>(s.increase_streak, 16);
                }
                // At the ceiling the rate feels its way up by half steps and takes the ceiling
                // with it.
                if (tarnel_ceiling_valid(s, now) && s.rate >= 0.97 * s.ceiling) {
                    s.rate += 0.5 * j;
                    s.increase_streak = 0;
                    s.ceiling = std::fmax(s.ceiling, s.rate);
                } else {
                    // For one lane at 100 Mbit/s, j is 2.5 Mbit/s, so a streak of 4 adds 10.
                    s.rate += multiplier * j;
                }
            }
        } else {
            // Between a third of the target and the target itself the rate still grows, but by
            // single steps.
            s.low_queue_rounds = s.increase_streak = 0;
            s.rate += j;
        }
    }

    // 7. Never far above what the path delivers.
    if (s.phase == TarnelPhase::Cruise && b > 0) s.rate = std::fmin(s.rate, 2 * b + j);
}

void compete_round(TarnelState& s, uint64_t now, double v, double q, bool limited) {
    const uint64_t lanes = tarnel_lanes(s);
    // A single lane needs two lost packets, so one stray loss does not cut it.
    const uint64_t needed = lanes > 1 ? 1 : 2;
    if (s.last_round_lost >= needed &&
        v - s.compete_loss_base > std::fmax(0.5 * s.compete_loss_base, 0.0005) &&
        now - s.last_cut_at >= s.srtt) {
        // Cubic decrease by 0.7, in packets of 1,500 bytes per smoothed RTT.
        const double rtt_s = static_cast<double>(s.srtt) / 1e9;
        const double w = std::fmax(s.rate * rtt_s / 1'500, 2.0);
        // Peak, k and epoch must change together, because compete_ack_rules computes the next rate
        // from all three. A peak of 200 packets leaves 140 and takes about 5.3 s to regain.
        s.compete_w_max = w;
        s.compete_k = std::cbrt((1 - 0.7) * w / (0.4 / static_cast<double>(lanes)));
        s.compete_epoch = now;
        s.rate = 0.7 * w * 1'500 / rtt_s;
        s.last_cut_at = now;
        s.compete_doubling = false;
        s.cuts_loss += 1;
        tarnel_clamp_rate(s);
    } else if (s.compete_doubling && !limited) {
        s.rate = 2 * s.rate;
    }
    s.compete_low_queue_rounds = q < tarnel_q_target(s) / 3 ? s.compete_low_queue_rounds + 1 : 0;
    // Three nearly empty rounds in a row end Compete. A running share check is dropped and its
    // halved gain undone, since Cruise would not finish it.
    if (s.compete_low_queue_rounds >= 3) {
        s.reference_rate = s.rate;
        s.increase_streak = 0;
        s.high_queue_rounds = 0;
        s.compete_doubling = false;
        s.phase = TarnelPhase::Cruise;
        s.gain = 1;
        s.share_check_start = s.share_check_end = 0;
    }
}

}  // namespace

// The phase is read once, so the rules of a phase entered here start with a later ACK.
void tarnel_ack_rules(TarnelState& s, uint64_t now, uint64_t sample_time) {
    switch (s.phase) {
        case TarnelPhase::Startup:
            startup_ack_rules(s, now, sample_time);
            break;
        case TarnelPhase::Cruise:
            cruise_ack_rules(s, now, sample_time);
            break;
        case TarnelPhase::Compete:
            compete_ack_rules(s, now, sample_time);
            break;
        case TarnelPhase::Drain:
            break;
    }
}

void tarnel_update(TarnelState& s, uint64_t now) {
    // 1. App-limited flag.
    const bool limited = s.app_limited;
    // Read and cleared together, so the flag speaks for one round only.
    s.app_limited = false;

    // 2. Round loss; a round of fewer than 50 packets does not count.
    const uint64_t u = s.round_acked + s.round_lost;
    double v = u > 0 ? static_cast<double>(s.round_lost) / static_cast<double>(u) : 0.0;
    if (u >= 50) {
        s.round_losses.push(RoundLoss{v, u});
        // The old values move back before the new ones are stored; startup_round compares the two
        // to find a loss jump.
        s.prev_loss_round = s.loss_round;
        s.prev_round_packets = s.round_packets;
        s.loss_round = v;
        s.round_packets = u;
    }

    // 3. Bandwidth history.
    s.round_max_rates.push_back(s.round_max_delivery);
    while (s.round_max_rates.size() > 30) s.round_max_rates.pop_front();
    // Tested before it is renewed, so the flag speaks for the round that ended; the gain now in
    // force then marks the next one.
    if (!s.gain_dipped) {
        s.clean_round_max_rates.push_back(s.round_max_delivery);
        while (s.clean_round_max_rates.size() > 10) s.clean_round_max_rates.pop_front();
    }
    s.gain_dipped = s.gain < 1;

    // 4. Reset.
    s.round_max_delivery = 0;
    // Saved before the counters are cleared, because compete_round still needs the count.
    s.last_round_lost = s.round_lost;
    s.round_acked = s.round_lost = 0;
    // Zeroed only after the history step, so a short round reads as loss-free in the phase rules.
    if (u < 50) v = 0;

    // 5. The phase's rules for the round that ended.
    const double b = tarnel_btl_bw(s);
    const double q = s.queue_delay;
    const double m = tarnel_loss_base(s);
    switch (s.phase) {
        case TarnelPhase::Startup:
            startup_round(s, now, v, b, m, limited);
            break;
        case TarnelPhase::Drain:
            drain_round(s, now, q);
            break;
        case TarnelPhase::Cruise:
            cruise_round(s, now, v, b, m, q, limited);
            break;
        case TarnelPhase::Compete:
            compete_round(s, now, v, q, limited);
            break;
    }

    // 6. The rate back between its floor and its cap.
    tarnel_clamp_rate(s);
}

}  // namespace vantoro::engine
