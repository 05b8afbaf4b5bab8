#pragma once
// The "tarnel" rate controller of a sending lane.
//
// It decides the lane's sending rate in bytes per second from what each
// acknowledgement reports: the one-way delay of the data packets (measured on
// the receiver's clock), the bytes the receiver got and the packets newly
// acknowledged or lost. It is delay-based: a queueing delay above a windowed
// minimum and the least-squares trend of the delay steer the rate through a
// doubling Startup, a Drain, a Cruise phase with additive increase, holds,
// probes, a remembered ceiling and several kinds of cut, and a Compete phase
// that switches to a cubic window while the queue is shared with loss-driven
// traffic. Loss only counts above a statistically estimated base loss.
//
// All rates are per lane. The state belongs to one lane's thread; the clock is
// an argument (nanoseconds of a monotonic clock that never goes backwards,
// 0 meaning unset), so the controller is pure code that tests can drive.

#include <cstdint>
#include <optional>

#include "cc/delay_samples.hpp"
#include "cc/rate_history.hpp"
#include "cc/ring.hpp"
#include "cc/round_losses.hpp"

namespace vantoro::engine {

enum class TarnelPhase : uint8_t { Startup = 0, Drain = 1, Cruise = 2, Compete = 3 };

const char* tarnel_phase_name(TarnelPhase phase);

// One lane's rate settings, every rate already divided by the lane count.
struct RateSettings {
    std::optional<double> expect_rate;
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    uint64_t lanes = 1;
};

// What one acknowledgement tells the controller.
struct TarnelAck {
    uint64_t srtt_ns = 0;     // the lane's smoothed RTT
    uint64_t min_rtt_ns = 0;  // the lane's smallest RTT
    uint64_t newly_acked = 0;
    uint64_t newly_lost = 0;
    uint32_t receiver_clock_us = 0;
    uint64_t bytes_received = 0;         // cumulative datagram bytes at the receiver
    std::optional<uint32_t> one_way_us;  // present when the ACK reports data packets
    uint64_t sample_time = 0;            // send time of a newly acknowledged largest packet
};

struct DeliverySample {
    int64_t rx_us = 0;
    uint64_t bytes = 0;
};

struct OwdPoint {
    uint64_t at = 0;  // ns
    int64_t owd = 0;  // us
};

struct TarnelState {
    // Settings.
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    std::optional<double> expect_rate;
    uint64_t lanes = 1;

    // Rate and phase.
    TarnelPhase phase = TarnelPhase::Startup;
    double rate = 0;
    double gain = 1.0;
    double last_beta = 0;

    // Round bookkeeping.
    uint64_t srtt = 100'000'000;
    uint64_t min_rtt = 100'000'000;
    uint64_t round_deadline = 0;
    uint64_t round_acked = 0;
    uint64_t round_lost = 0;
    uint64_t last_round_lost = 0;
    double round_max_delivery = 0;
    bool gain_dipped = false;
    bool app_limited = false;

    // Clocks and delay.
    bool rx_clock_seen = false;
    uint32_t rx_clock_last = 0;
    int64_t rx_time = 0;
    bool owd_seen = false;
    uint32_t owd_last = 0;
    int64_t owd = 0;
    bool jitter_prev_seen = false;
    int64_t jitter_prev = 0;
    double jitter = 0;
    int64_t owd_recent_min = 0;
    int64_t owd_base_min = 0;
    double queue_delay = 0;

    // Sample buffers.
    Ring<DeliverySample> delivery_samples{256};
    Ring<double> round_max_rates{32};
    Ring<double> clean_round_max_rates{12};
    Ring<OwdPoint> owd_base_buckets{16};
    // Only the points of the recent window that can still become its minimum
    // (each newer than every smaller one), so the minimum is the front.
    Ring<OwdPoint> owd_recent{512};
    DelaySamples delay_samples;
    RateHistory rate_history;
    RoundLosses round_losses;

    // Delivery and bandwidth.
    double delivery_rate = 0;
    double loss_round = 0;
    uint64_t round_packets = 0;
    double prev_loss_round = 0;
    uint64_t prev_round_packets = 0;

    // Cut memory and increase state.
    uint64_t last_cut_at = 0;
    double reference_rate = 0;
    double reference_rate_prev = 0;
    double rate_before_cut = 0;
    double queue_at_cut = 0;
    uint32_t increase_streak = 0;
    uint32_t increase_streak_saved = 0;
    uint32_t low_queue_rounds = 0;
    uint32_t loss_rounds = 0;
    uint32_t high_queue_rounds = 0;
    double episode_rate = 0;
    uint64_t increase_blocked_until = 0;
    int64_t prev_rx_time = 0;

    // Peak, target and probes.
    double peak_rate = 0;
    uint64_t peak_until = 0;
    double target_rate = 0;
    uint64_t target_until = 0;
    uint32_t failed_probes = 0;
    double probe_floor = 0;
    uint64_t probe_timer = 0;
    uint64_t probe_start = 0;
    uint64_t probe_end = 0;

    // Ceiling.
    double ceiling = 0;
    double ceiling_candidate = 0;
    uint64_t ceiling_until = 0;

    // Queue episode.
    uint64_t episode_start = 0;
    double episode_start_rate = 0;
    double episode_max_queue = 0;
    double episode_max_delivery = 0;
    uint64_t delay_cut_timer = 0;

    // Hold.
    uint64_t hold_start = 0;
    double hold_rate = 0;
    double hold_max_delivery = 0;
    double hold_queue = 0;

    // Slope.
    double slope = 0;
    double slope_z = 0;
    uint64_t slope_at = 0;

    // Startup and Drain.
    double startup_bw_mark = 0;
    uint32_t startup_flat_rounds = 0;
    uint64_t startup_queue_since = 0;
    double startup_queue_first = 0;
    uint32_t startup_slope_hits = 0;
    uint64_t drain_deadline = 0;

    // Compete.
    bool compete_doubling = false;
    double compete_w_max = 0;
    double compete_k = 0;
    uint64_t compete_epoch = 0;
    int64_t compete_owd_at_entry = 0;
    double compete_loss_base = 0;
    uint32_t compete_low_queue_rounds = 0;
    uint64_t share_check_start = 0;
    uint64_t share_check_end = 0;
    uint64_t next_share_check = 0;
    double share_slope_before = 0;
    double share = 1.0;
    uint32_t share_hits = 0;

    // Counters.
    uint32_t probes = 0;
    uint64_t cuts_slope = 0;
    uint64_t cuts_delay = 0;
    uint64_t cuts_loss = 0;
    uint64_t cuts_skipped = 0;
    uint64_t holds = 0;
    uint64_t stalls = 0;
    uint64_t ack_gaps = 0;
    uint64_t compete_entries = 0;
};

// ---- Operations of the sending lane ----

TarnelState new_tarnel(const RateSettings& settings);

// The per-ACK feed. An ACK whose receiver clock is older than that of the last
// ACK fed changes nothing.
void tarnel_on_ack(TarnelState& s, uint64_t now, const TarnelAck& ack);

// The rate to pace at: rate x gain between the floor and the cap.
double tarnel_pacing_rate(const TarnelState& s);

// Bytes the lane may keep in flight for a round trip of rtt_ns.
uint64_t tarnel_inflight_limit(const TarnelState& s, uint64_t rtt_ns);

// The lane could not use its rate during the current round.
void note_app_limited(TarnelState& s);

// The per-round update; the feed calls it when the round deadline has passed.
void tarnel_update(TarnelState& s, uint64_t now);

// The lane's loss recovery figures that its probe-timeout deadline depends on.
struct PtoInputs {
    bool in_flight = false;  // bytes in flight and a packet record for them
    uint64_t oldest_sent_at = 0;
    uint64_t last_ack_at = 0;
    bool has_rtt_sample = false;
    uint64_t srtt = 0;
    uint64_t rttvar = 0;
    uint32_t pto_count = 0;
};

std::optional<uint64_t> pto_deadline(const PtoInputs& lane);

// ---- Derived quantities ----

double tarnel_cap(const TarnelState& s);
double tarnel_floor(const TarnelState& s);
double tarnel_clamp(const TarnelState& s, double x);
bool tarnel_is_lan(const TarnelState& s);
uint64_t tarnel_round_length(const TarnelState& s);
double tarnel_q_target(const TarnelState& s);
double tarnel_cut_beta(const TarnelState& s);
double tarnel_loss_base(const TarnelState& s);
double tarnel_btl_bw(const TarnelState& s);
double tarnel_clean_delivery_max(const TarnelState& s);
double tarnel_rate_in_effect(const TarnelState& s, uint64_t t);
bool tarnel_ceiling_valid(const TarnelState& s, uint64_t now);
bool tarnel_target_valid(const TarnelState& s, uint64_t now);
uint64_t tarnel_lanes(const TarnelState& s);  // 0 counts as 1

// ---- Operations the phase rules act through ----

void tarnel_clamp_rate(TarnelState& s);
std::optional<SlopeFit> fit_delay_slope(const TarnelState& s, uint64_t a, uint64_t b,
                                        DelayColumn column);
double max_rate_since(const TarnelState& s, uint64_t a, uint64_t b);
std::optional<double> tarnel_delivery_shortfall(const TarnelState& s, uint64_t t);
void tarnel_enter_hold(TarnelState& s, uint64_t now, double x);
void tarnel_end_hold(TarnelState& s, uint64_t now, bool forced);
void tarnel_cut(TarnelState& s, uint64_t now, double f);
void tarnel_set_probe_floor(TarnelState& s, uint64_t now, double x);
void tarnel_enter_compete(TarnelState& s, uint64_t now);
void tarnel_apply_ceiling(TarnelState& s, uint64_t now, double x);

// The phase rules of one ACK (after its measurements were taken).
void tarnel_ack_rules(TarnelState& s, uint64_t now, uint64_t sample_time);

}  // namespace vantoro::engine
