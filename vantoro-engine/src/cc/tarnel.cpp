// Construction, derived quantities, the per-ACK feed and what the sending lane
// reads back (pacing rate, in-flight limit, probe-timeout deadline).

#include "cc/tarnel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnel_internal.hpp"

namespace vantoro::engine {

using namespace tarnel_detail;

const char* tarnel_phase_name(TarnelPhase phase) {
    switch (phase) {
        case TarnelPhase::Startup:
            return "startup";
        case TarnelPhase::Drain:
            return "drain";
        case TarnelPhase::Cruise:
            return "cruise";
        case TarnelPhase::Compete:
            return "compete";
    }
    return "unknown";
}

TarnelState new_tarnel(const RateSettings& settings) {
    TarnelState s;
    s.max_rate = settings.max_rate;
    s.min_rate = settings.min_rate;
    s.start_rate = settings.start_rate;
    s.expect_rate = settings.expect_rate;
    s.lanes = settings.lanes;
    double start = settings.start_rate;
    // A start rate that is not a number fails every comparison, so it is tested apart. The cap
    // comes last and wins even over the lowest start rate.
    if (std::isnan(start) || start < settings.min_rate) start = settings.min_rate;
    start = std::fmax(start, kLowestStartRate);
    s.rate = std::fmin(settings.max_rate, start);
    s.phase = TarnelPhase::Startup;
    return s;
}

// ---- Derived quantities ----

uint64_t tarnel_lanes(const TarnelState& s) {
    return s.lanes == 0 ? 1 : s.lanes;
}

double tarnel_cap(const TarnelState& s) {
    return s.max_rate;
}

double tarnel_floor(const TarnelState& s) {
    // The floor never exceeds the cap, so the clamp has a valid range: a cap of 50,000 pulls the
    // 62,500 floor down to 50,000.
    return std::fmin(tarnel_cap(s), std::fmax(s.min_rate, kLowestPacedRate));
}

double tarnel_clamp(const TarnelState& s, double x) {
    // An x that is not a number comes out as the floor, because fmax then returns its other
    // argument.
    return std::fmin(tarnel_cap(s), std::fmax(x, tarnel_floor(s)));
}

void tarnel_clamp_rate(TarnelState& s) {
    s.rate = tarnel_clamp(s, s.rate);
}

bool tarnel_is_lan(const TarnelState& s) {
    // A minimum RTT of 0 means unset and does not count as LAN; otherwise everything below 2 ms
    // does.
    return s.min_rtt >= 1 && s.min_rtt <= 1'999'999;
}

uint64_t tarnel_round_length(const TarnelState& s) {
    const uint64_t round_floor = tarnel_is_lan(s) ? kMs : 10 * kMs;
    return std::max(s.srtt, round_floor);
}

double tarnel_q_target(const TarnelState& s) {
    const double base = tarnel_is_lan(s) ? 12'000.0 : 2'500.0;
    // In microseconds. Jitter widens the target so that noise is not taken for a queue: off a LAN,
    // a jitter of 3,000 gives 2 * 3,000 + 1,000 = 7,000, and from 12,000 on the 25,000 limit
    // holds.
    return std::fmin(std::fmax(base, 2 * s.jitter + 1'000), 25'000.0);
}

double tarnel_cut_beta(const TarnelState& s) {
    const double excess = std::fmax(s.queue_delay - tarnel_q_target(s), 0.0);
    // The factor 1,000 turns the excess into nanoseconds to match srtt. With a target of 2,500 us,
    // a queue of 12,500 us and an srtt of 50 ms, the excess is 10 ms and beta is 1 - 10 / 50 =
    // 0.8.
    const double beta = 1 - excess * 1'000 / static_cast<double>(s.srtt);
    return clamp_into(beta, 0.6, 0.95);
}

double tarnel_loss_base(const TarnelState& s) {
    return s.round_losses.base();
}

double tarnel_btl_bw(const TarnelState& s) {
    double b = s.round_max_delivery;
    const size_t n = s.round_max_rates.size();
    // Takes in the running round and the last 10 finished ones; the test on n keeps the unsigned
    // subtraction from wrapping.
    for (size_t i = n > 10 ? n - 10 : 0; i < n; ++i) b = std::fmax(b, s.round_max_rates[i]);
    return b;
}

double tarnel_clean_delivery_max(const TarnelState& s) {
    // The running round is left out once its gain went below 1, since its deliveries then reflect
    // the reduced pacing and not what the path can carry.
    double d = s.gain_dipped ? 0.0 : s.round_max_delivery;
    for (size_t i = 0; i < s.clean_round_max_rates.size(); ++i) {
        d = std::fmax(d, s.clean_round_max_rates[i]);
    }
    return d > 0 ? d : 0.0;
}

double tarnel_rate_in_effect(const TarnelState& s, uint64_t t) {
    return s.rate_history.rate_in_effect(t, s.rate);
}

bool tarnel_ceiling_valid(const TarnelState& s, uint64_t now) {
    // A ceiling of 0 means none was confirmed yet, even while a candidate keeps ceiling_until in
    // the future.
    return s.ceiling > 0 && now < s.ceiling_until;
}

bool tarnel_target_valid(const TarnelState& s, uint64_t now) {
    // Tests the expiry only. Whether a target is set at all (target_rate above 0) is for the
    // caller to check.
    return now < s.target_until;
}

// ---- What the sending lane reads ----

double tarnel_pacing_rate(const TarnelState& s) {
    return tarnel_clamp(s, s.rate * s.gain);
}

uint64_t tarnel_inflight_limit(const TarnelState& s, uint64_t rtt_ns) {
    const double b = std::fmax(tarnel_btl_bw(s), tarnel_pacing_rate(s));
    const double r = static_cast<double>(std::max<uint64_t>(rtt_ns, 100'000));
    // Two round trips' worth of data. At 1,250,000 bytes per second and 40 ms this is 100,000
    // bytes, and the limit comes to 196,000 with the extra.
    double v = 2 * b * r / 1e9;
    // On very short round trips the product is tiny, so 15 ms worth of data is added to keep the
    // lane from stalling between acknowledgements.
    if (rtt_ns < 2'000'000) v += 0.015 * b;
    constexpr uint64_t kExtra = 96'000;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Written as a negation so that a value that is not a number also ends here instead of
    // reaching the integer conversion.
    if (!(v > 0)) return kExtra;
    if (v >= static_cast<double>(kMax - kExtra)) return kMax;  // no overflow on absurd rates
    return static_cast<uint64_t>(v) + kExtra;
}

void note_app_limited(TarnelState& s) {
    s.app_limited = true;
}

std::optional<uint64_t> pto_deadline(const PtoInputs& lane) {
    if (!lane.in_flight) return std::nullopt;
    // Counting from the later of the two times means that each acknowledgement pushes the deadline
    // out.
    const uint64_t base = std::max(lane.oldest_sent_at, lane.last_ack_at);
    const uint64_t pto = lane.has_rtt_sample
                             ? lane.srtt + 25 * kMs + std::max<uint64_t>(4 * lane.rttvar, kMs)
                             : 925 * kMs;
    // The timeout doubles with each unanswered probe, up to 64 times. With an srtt of 50 ms and an
    // rttvar of 5 ms it is 50 + 25 + 20 = 95 ms, and 380 ms at a count of 2. The limit on the
    // shift also keeps it from overflowing.
    return base + (pto << std::min<uint32_t>(lane.pto_count, 6));
}

// ---- Per-ACK feed ----

namespace {

// Of each acknowledgement: a delivery-rate sample from the receiver's byte
// count over about half a round trip, and the jump back to a target the path
// delivers again.
void take_delivery_sample(TarnelState& s, uint64_t now, const TarnelAck& ack) {
    s.delivery_samples.push_back(DeliverySample{s.rx_time, ack.bytes_received});
    // At least two samples stay however old they are, so that after a long silence there is still
    // an earlier one to measure against.
    while (s.delivery_samples.size() >= 3 &&
           s.rx_time - s.delivery_samples.front().rx_us >= 2'000'001) {
        s.delivery_samples.pop_front();
    }
    // In microseconds, like rx_time: an srtt of 100 ms gives 50,000, and 10,000 is the least.
    const int64_t w = static_cast<int64_t>(std::max(s.srtt / 2, 10 * kMs) / 1'000);
    // The newest sample at least w older than now (receiver times never decrease).
    size_t lo = 0, hi = s.delivery_samples.size();
    // lo ends as the number of samples at least w old, so lo - 1 is the newest of them. The sample
    // pushed above has age 0 and is never chosen.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (s.rx_time - s.delivery_samples[mid].rx_us >= w) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Without an old enough sample the previous delivery rate stays in force, and the jump back to
    // the target is not considered either.
    if (lo == 0) return;
    const DeliverySample& then = s.delivery_samples[lo - 1];
    const double age = static_cast<double>(s.rx_time - then.rx_us) / 1e6;
    if (!(age > 0) || ack.bytes_received < then.bytes) return;
    double sample = static_cast<double>(ack.bytes_received - then.bytes) / age * kWireFactor;
    if (ack.sample_time != 0) {
        // Data released by the path in a burst can arrive faster than it was sent. The sample is
        // therefore held to 1.25 times the largest rate paced in the round trip before the
        // acknowledged packet left.
        const double m = max_rate_since(s, sat_sub(ack.sample_time, s.srtt), ack.sample_time);
        if (m > 0) sample = std::fmin(sample, 1.25 * m);
    }
    s.delivery_rate = sample;
    s.round_max_delivery = std::fmax(s.round_max_delivery, sample);

    // During a hold the rate must stay put, because tarnel_end_hold decides from hold_rate what it
    // becomes.
    if (s.phase != TarnelPhase::Cruise || s.hold_start != 0) return;
    // The sample must beat the target by 15 percent: a target of 1,000,000 needs more than
    // 1,150,000.
    if (!(s.target_rate > 0 && s.target_rate > s.rate && sample > 1.15 * s.target_rate)) return;
    s.rate = s.target_rate;
    // A target no higher than the rate before the last cut means the cut is being undone, so the
    // increase state that tarnel_cut saved comes back. A higher target starts the increase afresh
    // from there.
    if (s.target_rate <= s.rate_before_cut) {
        s.reference_rate = s.reference_rate_prev;
        s.increase_streak = s.increase_streak_saved;
    } else {
        s.reference_rate = s.target_rate;
        s.increase_streak = 0;
    }
    const double q_target = tarnel_q_target(s);
    // A deep queue at a rate close to the recent peak suggests that the path's limit is near, so
    // the rate is offered as a ceiling.
    if (s.queue_at_cut > std::fmax(4 * q_target, 15'000.0) && s.target_rate >= 0.9 * s.peak_rate) {
        tarnel_apply_ceiling(s, now, s.target_rate);
    }
    // Must follow the call above, which may have just set the ceiling; the rate then stays 3
    // percent below it.
    if (tarnel_ceiling_valid(s, now)) s.rate = std::fmin(s.rate, 0.97 * s.ceiling);
    tarnel_clamp_rate(s);
    s.probe_floor = 0;
    // Clearing the target makes the jump happen once per target.
    s.target_rate = 0;
    s.stalls += 1;
}

// Of each acknowledgement: whether the receiver was silent for 40 ms or more
// before it.
void check_ack_gap(TarnelState& s, uint64_t now) {
    const int64_t g = s.rx_time - s.prev_rx_time;
    const int64_t previous = s.prev_rx_time;
    // Advanced before the early return, so a gap seen during Startup is not measured again later.
    s.prev_rx_time = s.rx_time;
    if (previous == 0 || s.phase == TarnelPhase::Startup || g < 40'000) return;
    const uint64_t settle = std::max(sat_sub(s.srtt, us_to_ns(s.queue_delay)), 10 * kMs);
    // Increases wait until the backlog has settled. With an srtt of 60 ms, a queue of 20 ms and a
    // gap of 50 ms, settle is 40 ms and the wait 40 + 2 * 50 = 140 ms; it never exceeds 1.5 s.
    const uint64_t wait = std::min(settle + 2 * static_cast<uint64_t>(g) * 1'000, 1'500 * kMs);
    // The later time wins, so a short gap cannot shorten a block that is already running.
    s.increase_blocked_until = std::max(s.increase_blocked_until, now + wait);
    s.ack_gaps += 1;
    s.stalls += 1;
    // A probe that spans the silence would measure the gap and not the path, so it is dropped.
    s.probe_start = s.probe_end = 0;
}

// Of each acknowledgement in Cruise: a queue episode, to tell a stall (the
// queue drained while deliveries kept up) from congestion.
void track_queue_episode(TarnelState& s, uint64_t now) {
    s.episode_max_queue = std::fmax(s.episode_max_queue, s.queue_delay);
    s.episode_max_delivery = std::fmax(s.episode_max_delivery, s.delivery_rate);
    const double q_target = tarnel_q_target(s);
    if (s.episode_start == 0) {
        // With a target of 2,500 us the episode starts above 15,000 us; with 5,000 us it starts
        // above 20,000 us.
        if (s.queue_delay > std::fmax(4 * q_target, 15'000.0)) {
            s.episode_start = now;
            s.episode_max_queue = s.queue_delay;
            s.episode_max_delivery = 0;
            // Within a second of a cut the current rate is already reduced, so the higher rate
            // that built the queue counts as the start rate.
            s.episode_start_rate =
                now - s.last_cut_at < kSec ? std::fmax(s.rate, s.rate_before_cut) : s.rate;
        }
        return;
    }
    const bool young = now - s.episode_start <= 1'500 * kMs;
    if (s.queue_delay < q_target / 3) {
        const double start_rate = s.episode_start_rate;
        // This is judged a stall if the queue reached 40 ms and drained within 1.5 s, and either
        // the rate stayed within 10 percent of its start or deliveries reached the start rate. A
        // queue that drained only because the rate was cut fails both.
        if (s.episode_max_queue >= 40'000 && young &&
            (s.rate >= 0.9 * start_rate || start_rate <= s.episode_max_delivery)) {
            if (start_rate > 0 && start_rate >= 0.9 * s.peak_rate) {
                tarnel_apply_ceiling(s, now, start_rate);
            }
            // The path delivered the start rate although the rate has since been cut, so the cut
            // is largely taken back, to 97 percent of the ceiling or of the start rate.
            if (start_rate <= s.episode_max_delivery && s.rate < 0.9 * start_rate &&
                s.hold_start == 0) {
                const double x = 0.97 * (tarnel_ceiling_valid(s, now) ? s.ceiling : start_rate);
                if (s.rate < x) {
                    s.rate = x;
                    tarnel_clamp_rate(s);
                    s.probe_floor = 0;
                    s.stalls += 1;
                }
            }
        }
        s.episode_start = 0;
    } else if (!young) {
        // A queue that lasts longer than 1.5 s is no stall. Forgetting the episode lets the next
        // acknowledgement start a new one if the queue is still deep.
        s.episode_start = 0;
    }
}

// Of each acknowledgement that carries one: the one-way delay, its jitter,
// base and recent minima, the queue delay, and the delay sample for the slope
// fits.
void take_delay_sample(TarnelState& s, uint64_t now, uint32_t figure, uint64_t sample_time) {
    if (!s.owd_seen) {
        s.owd = 0;
        s.owd_seen = true;
    } else {
        // The unsigned difference read as signed survives a wrap of the 32-bit figure: from
        // 4,294,967,290 to 10 is +16. Since owd counts from the first figure, the offset between
        // the two hosts' clocks drops out, and it may be negative.
        s.owd += static_cast<int32_t>(figure - s.owd_last);
    }
    s.owd_last = figure;

    if (s.jitter_prev_seen) {
        // A moving average with weight 1/16: a jitter of 800 and a change of 2,400 give 900.
        s.jitter += (std::fabs(static_cast<double>(s.owd - s.jitter_prev)) - s.jitter) / 16;
    }
    s.jitter_prev = s.owd;
    s.jitter_prev_seen = true;

    auto& buckets = s.owd_base_buckets;
    // Each bucket holds the minimum of about one second, so the base over 10 s needs only a
    // handful of points however many acknowledgements arrive.
    if (!buckets.empty() && now - buckets.back().at < kSec) {
        buckets.back().owd = std::min(buckets.back().owd, s.owd);
    } else {
        buckets.push_back(OwdPoint{now, s.owd});
    }
    while (!buckets.empty() && now - buckets.front().at > 10 * kSec) buckets.pop_front();
    // The bucket just added or updated is less than a second old and survived the trimming, so
    // there is always a first one.
    int64_t base = buckets[0].owd;
    for (size_t i = 1; i < buckets.size(); ++i) base = std::min(base, buckets[i].owd);
    s.owd_base_min = base;

    auto& recent = s.owd_recent;
    while (!recent.empty() && recent.back().owd >= s.owd) recent.pop_back();
    recent.push_back(OwdPoint{now, s.owd});
    const uint64_t jitter_ns = us_to_ns(3 * s.jitter);
    // The window is at most one srtt. With an srtt of 100 ms and a jitter of 2,000 us it is
    // max(10, 6, 25) = 25 ms. The point just pushed has age 0, so trimming never empties the ring.
    const uint64_t window = std::min(s.srtt, std::max({10 * kMs, jitter_ns, s.srtt / 4}));
    while (now - recent.front().at > window) recent.pop_front();
    s.owd_recent_min = recent.front().owd;

    // Comparing two minima means that a single late packet does not look like a queue.
    s.queue_delay = std::fmax(static_cast<double>(s.owd_recent_min - s.owd_base_min), 0.0);

    if (sample_time != 0) {
        auto& samples = s.delay_samples;
        samples.push(sample_time, s.owd, s.owd_recent_min);
        // Keeps four round trips of samples for the slope fits, and at least 1.6 s.
        const uint64_t keep_from = sat_sub(sample_time, 4 * std::max(s.srtt, 400 * kMs));
        while (samples.size() > DelaySamples::kCapacity || samples.oldest().at < keep_from) {
            samples.pop_front();
        }
    }
}

}  // namespace

void tarnel_on_ack(TarnelState& s, uint64_t now, const TarnelAck& ack) {
    // The signed difference stays right when the microsecond clock wraps, about every 71 minutes.
    // The test comes before any change to the state, and an equal clock passes.
    if (s.rx_clock_seen && static_cast<int32_t>(ack.receiver_clock_us - s.rx_clock_last) < 0) {
        return;
    }

    // 1. Copies.
    s.srtt = std::max(ack.srtt_ns, kMs);
    if (ack.min_rtt_ns != 0 && (ack.min_rtt_ns < s.min_rtt || s.min_rtt == 0)) {
        s.min_rtt = ack.min_rtt_ns;
    }
    // The first acknowledgement opens the first round. This follows the copies above because the
    // round length depends on srtt and min_rtt.
    if (s.round_deadline == 0) s.round_deadline = now + tarnel_round_length(s);
    s.round_acked += ack.newly_acked;
    s.round_lost += ack.newly_lost;

    // 2. Receiver time, unwrapped.
    if (!s.rx_clock_seen) {
        s.rx_time = 0;
        s.rx_clock_seen = true;
    } else {
        s.rx_time += static_cast<int32_t>(ack.receiver_clock_us - s.rx_clock_last);
    }
    s.rx_clock_last = ack.receiver_clock_us;

    // 3. Delivery rate.
    take_delivery_sample(s, now, ack);

    // 4. ACK gap.
    check_ack_gap(s, now);

    // 5. Peak and cut memory.
    if (s.rate > s.peak_rate || now >= s.peak_until) {
        // The peak is forgotten 5 s after it was last raised and restarts from the current rate.
        s.peak_rate = s.rate;
        s.peak_until = now + 5 * kSec;
    }
    // Keeps growing after a cut until tarnel_cut resets it, so it covers the queue that was still
    // building. Like steps 4 and 6 it sees the queue delay of earlier acknowledgements, as step 8
    // has not run yet.
    s.queue_at_cut = std::fmax(s.queue_at_cut, s.queue_delay);

    // 6. Queue episode.
    if (s.phase == TarnelPhase::Cruise) track_queue_episode(s, now);

    // 7. Gain flag and rate history.
    if (s.gain < 1) s.gain_dipped = true;
    // Read after steps 3 and 6, which may both have changed the rate.
    const double paced = tarnel_pacing_rate(s);
    if (s.rate_history.empty() || s.rate_history.newest().rate != paced ||
        now - s.rate_history.newest().at >= kMs) {
        s.rate_history.push(now, paced);
    }

    // 8. One-way delay.
    if (ack.one_way_us) take_delay_sample(s, now, *ack.one_way_us, ack.sample_time);

    // 9. Phase rules.
    tarnel_ack_rules(s, now, ack.sample_time);

    // 10. Round end.
    if (now >= s.round_deadline) {
        tarnel_update(s, now);
        // Counted from now and not from the old deadline, so a late acknowledgement ends one round
        // instead of several in a row.
        s.round_deadline = now + tarnel_round_length(s);
    }
}

// ---- Operations over the sample buffers ----

std::optional<SlopeFit> fit_delay_slope(const TarnelState& s, uint64_t a, uint64_t b,
                                        DelayColumn column) {
    return s.delay_samples.fit(a, b, column);
}

double max_rate_since(const TarnelState& s, uint64_t a, uint64_t b) {
    return s.rate_history.max_since(a, b, s.rate);
}

std::optional<double> tarnel_delivery_shortfall(const TarnelState& s, uint64_t t) {
    if (t == 0 || s.delivery_samples.empty()) return std::nullopt;
    const uint64_t window = std::max(s.srtt, 100 * kMs);
    const int64_t window_us = static_cast<int64_t>(window / 1'000);
    const DeliverySample& newest = s.delivery_samples.back();
    size_t lo = 0, hi = s.delivery_samples.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        // The same search as in take_delivery_sample, but the age is taken against the newest
        // sample.
        if (newest.rx_us - s.delivery_samples[mid].rx_us >= window_us) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) return std::nullopt;
    const DeliverySample& older = s.delivery_samples[lo - 1];
    if (newest.bytes < older.bytes) return std::nullopt;
    const double span = static_cast<double>(newest.rx_us - older.rx_us) / 1e6;
    if (!(span > 0)) return std::nullopt;
    const double delivered = static_cast<double>(newest.bytes - older.bytes) / span * kWireFactor;
    // The paced rate is averaged over a window that ends at t, so a caller passing a packet's send
    // time compares what arrived with what was sent back then.
    const auto sent = s.rate_history.mean_over(sat_sub(t, window), t, s.rate);
    if (!sent || !(*sent > 0)) return std::nullopt;
    // The share of the expected bytes that did not arrive. With 1,000,000 sent, a base loss of
    // 0.02 and 784,000 delivered, it is 1 - 784,000 / 980,000 = 0.2. It is negative when more
    // arrived than expected.
    return 1 - delivered / ((1 - std::fmin(tarnel_loss_base(s), 0.5)) * *sent);
}

}  // namespace vantoro::engine
