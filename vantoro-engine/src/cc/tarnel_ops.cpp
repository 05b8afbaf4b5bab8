// The operations the phase rules act through: holds, cuts, the probe floor,
// entering Compete and the ceiling.

#include <algorithm>
#include <cmath>

#include "cc/tarnel.hpp"
#include "tarnel_internal.hpp"

namespace vantoro::engine {

using namespace tarnel_detail;

// A hold lowers the gain and leaves the rate alone, so that tarnel_end_hold can either restore the
// rate or turn the hold into a cut.
void tarnel_enter_hold(TarnelState& s, uint64_t now, double x) {
    s.hold_start = now;
    s.hold_rate = s.rate;
    s.hold_max_delivery = 0;
    s.hold_queue = s.queue_delay;
    s.holds += 1;
    // A rising trend asks for a lower gain: x = 0.25 gives 1 / 1.25 = 0.8. A flat or falling one
    // sets no limit of its own.
    const double trend = x > 0 ? 1 / (1 + x) : 1.0;
    s.gain = clamp_into(std::fmin(tarnel_cut_beta(s), trend), 0.7, 0.85);
    s.probe_start = s.probe_end = 0;
    s.round_deadline = now + tarnel_round_length(s);
}

void tarnel_end_hold(TarnelState& s, uint64_t now, bool forced) {
    const uint64_t started = s.hold_start;
    double c = s.hold_rate;
    const double d = s.hold_max_delivery;
    // Read here because the gain is reset further down.
    double e = s.gain * c;
    s.hold_start = 0;
    const double q_target = tarnel_q_target(s);
    const bool restore = !forced && d >= 0.9 * c;
    if (restore) {
        // The path kept delivering: the delay came from elsewhere.
        s.rate = c;
        // Written as a sum because the unsigned difference would wrap when the cut came after the
        // hold began.
        if (c < s.rate_before_cut && s.srtt + s.last_cut_at >= started) {
            // The hold began within a round trip of a cut: undo that cut too.
            s.rate = c = s.rate_before_cut;
            s.reference_rate = s.reference_rate_prev;
            s.increase_streak = s.increase_streak_saved;
        }
        if (s.hold_queue > std::fmax(4 * q_target, 15'000.0) && c > 0 && c >= 0.9 * s.peak_rate) {
            tarnel_apply_ceiling(s, now, c);
        }
        if (tarnel_ceiling_valid(s, now)) c = std::fmin(c, 0.97 * s.ceiling);
        s.stalls += 1;
        s.rate = tarnel_clamp(s, c);
        s.last_beta = 0;
    } else {
        // Normally deliveries can only raise the new rate above the held one: c = 1,000,000, a
        // gain of 0.8 and d = 850,000 give 0.98 * 850,000 = 833,000. When forced, measured
        // deliveries decide even if they are lower.
        const double f = forced ? tarnel_floor(s) : e;
        if (d > 0) e = std::fmax(f, d);
        s.rate = std::fmin(c, 0.98 * e);
        // The rate before the cut is worth returning to.
        if (c > 0 && (c > s.target_rate || s.target_rate <= 0 || !tarnel_target_valid(s, now))) {
            s.target_rate = c;
            s.failed_probes = 0;
        }
        // The expiry is renewed even when an older, higher target stays in place.
        if (c > 0) s.target_until = now + 10 * kSec;
        if (now >= s.probe_timer && s.target_rate <= 0) {
            const double b = tarnel_btl_bw(s);
            if (b > 0) {
                s.target_rate = b;
                s.failed_probes = 0;
                s.target_until = now + 10 * kSec;
            }
        }
        s.probe_floor = std::fmax(e, tarnel_floor(s));
        s.cuts_slope += 1;
        s.probe_timer = now + tarnel_round_length(s);
        tarnel_clamp_rate(s);
        s.last_beta = 1 - s.rate / c;
    }
    // While the queue is still above twice its target, the gain stays below 1 to go on draining
    // it.
    s.gain = s.queue_delay > std::fmax(2 * q_target, 5'000.0) ? tarnel_cut_beta(s) : 1.0;
    if (!restore) s.reference_rate = s.rate;
    // Set after a restore too, so either outcome counts as a recent cut for the rules that look at
    // this time.
    s.last_cut_at = now;
    s.low_queue_rounds = 0;
    s.loss_rounds = 0;
    if (!restore) s.increase_streak = 0;
    s.round_deadline = now + tarnel_round_length(s);
}

void tarnel_cut(TarnelState& s, uint64_t now, double f) {
    double b = s.gain_dipped ? 0.0 : s.round_max_delivery;
    const size_t n = s.clean_round_max_rates.size();
    for (size_t i = n > 2 ? n - 2 : 0; i < n; ++i) b = std::fmax(b, s.clean_round_max_rates[i]);
    // The cut starts from what the path carried, scaled up for base loss, and not from a rate it
    // never reached. With a rate of 1,000,000, b = 760,000 and a base loss of 0.05, d0 is 800,000,
    // and f = 0.2 then gives 640,000.
    const double d0 =
        b > 0 ? std::fmin(s.rate, b / (1 - std::fmin(tarnel_loss_base(s), 0.5))) : s.rate;
    if (d0 > 0) {
        if (d0 > s.target_rate || s.target_rate <= 0 || !tarnel_target_valid(s, now)) {
            s.target_rate = d0;
            s.failed_probes = 0;
        }
        s.target_until = now + 10 * kSec;
    }
    s.rate_before_cut = d0;
    // This and the saved streak must be taken before the current values are overwritten below;
    // they are what undoing the cut restores.
    s.reference_rate_prev = s.reference_rate;
    s.queue_at_cut = s.queue_delay;
    s.increase_streak_saved = s.increase_streak;
    s.reference_rate = d0;
    s.rate = tarnel_clamp(s, (1 - f) * d0);
    s.last_cut_at = now;
    s.last_beta = f;
    s.low_queue_rounds = 0;
    s.increase_streak = 0;
    s.probe_start = s.probe_end = 0;
}

void tarnel_set_probe_floor(TarnelState& s, uint64_t now, double x) {
    // Without a target to return to, the measured bandwidth becomes one, but not before the round
    // set by the last probe floor or hold cut is over.
    if (now >= s.probe_timer && s.target_rate <= 0) {
        const double b = tarnel_btl_bw(s);
        if (b > 0) {
            s.target_rate = b;
            s.failed_probes = 0;
            s.target_until = now + 10 * kSec;
        }
    }
    s.probe_floor = std::fmax(x, tarnel_floor(s));
    s.probe_timer = now + tarnel_round_length(s);
}

void tarnel_enter_compete(TarnelState& s, uint64_t now) {
    // Cuts made during the episode may have gone too deep against competing traffic, so Compete
    // starts at no less than half of the episode's rate.
    s.rate = std::fmax(s.rate, 0.5 * s.episode_rate);
    s.gain = 1;
    s.phase = TarnelPhase::Compete;
    s.compete_doubling = true;
    s.share_hits = 0;
    s.compete_owd_at_entry = s.owd_recent_min;
    s.compete_loss_base = tarnel_loss_base(s);
    s.compete_low_queue_rounds = 0;
    s.compete_entries += 1;
    s.share_check_start = s.share_check_end = 0;
    s.next_share_check = now + kSec;
    s.share = 0;
    tarnel_clamp_rate(s);
}

void tarnel_apply_ceiling(TarnelState& s, uint64_t now, double x) {
    const double c = now < s.ceiling_until ? s.ceiling_candidate : 0.0;
    // A rate becomes a ceiling only when it comes within 10 percent of the previous candidate.
    // After 1,000,000, a 1,050,000 sets the ceiling to 1,050,000; another 1,000,000 then moves it
    // to the mean, 1,025,000.
    if (c > 0 && std::fabs(x - c) <= 0.1 * c) {
        // The same rate was seen again within 20 s.
        s.ceiling = s.ceiling > 0 ? (s.ceiling + x) / 2 : std::fmax(c, x);
    }
    // Replaced on a mismatch as well, so the next call compares with the latest rate.
    s.ceiling_candidate = x;
    s.ceiling_until = now + 20 * kSec;
}

}  // namespace vantoro::engine
