/*
 * Simulates, event by event, a paced sending lane under the Tarnel controller, which shares one
 * drop-tail link with an optional competitor. Time is virtual: run_until takes events from a
 * time-ordered heap and their handlers push later ones. A lane packet goes from sender_pass
 * through through_bottleneck to on_lane_arrive, and the acks made there come back after the
 * one-way delay to on_ack, which feeds the controller and runs sender_pass again. Both flows meet
 * in link_free, which alone describes the queue. Trace points taken at a fixed interval are what
 * the mean figures are computed from.
 */
#include "path_sim.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <random>

#include "vantoro/util/time_units.hpp"

namespace vantoro::sim {

using engine::TarnelPhase;

namespace {

constexpr uint32_t kWire = 1500;      // wire bytes of a full data packet
constexpr uint32_t kDatagram = 1472;  // the datagram bytes a receiver counts
// The controller's clock at simulated time 0: a process that has run a while.
constexpr uint64_t kClockBase = 1'000'000'000;
// The receiver's microsecond clock wraps 5 s into every run; the sender's
// stamps run on an unrelated origin.
constexpr uint64_t kReceiverOrigin = (uint64_t{1} << 32) * 1000 - 5'000'000'000;
constexpr uint64_t kSenderOrigin = 123'456'789'000;

enum class Ev : uint8_t {
    SenderWake,
    LaneArrive,
    AckArrive,
    AckTimer,
    CompArrive,
    CompAckArrive,
    CompWake,
    Trace
};

// An AckArrive event carries no data of its own, since its message waits in the acks queue. The
// stamp b matters for LaneArrive alone.
struct Event {
    uint64_t at;
    uint64_t seq;
    Ev kind;
    uint64_t a;  // packet number, sequence or timer generation
    uint32_t b;  // sender clock stamp
};

// std::priority_queue puts the largest element on top, so "later" as the ordering brings out the
// earliest event. Events at the same time leave in the order they were pushed, which keeps a run
// repeatable.
struct Later {
    bool operator()(const Event& x, const Event& y) const {
        return x.at != y.at ? x.at > y.at : x.seq > y.seq;
    }
};

struct AckMsg {
    uint32_t receiver_clock;
    uint64_t bytes;
    uint32_t min_one_way;
    uint32_t data_packets;
    uint64_t largest_pn;
    uint32_t ack_delay_us;
    std::vector<uint64_t> pns;
};

// The record at index i of inflight belongs to packet inflight_base + i, so records may leave from
// the front only, and the base must move with them.
struct Record {
    uint64_t sent_at;
    uint8_t state;  // 0 in flight, 1 finished, 2 declared lost
};

}  // namespace

struct PathSim::Impl {
    SimConfig cfg;
    double bytes_per_s;
    uint64_t buffer;
    uint64_t owd;  // one-way propagation delay
    std::mt19937_64 rng;
    std::priority_queue<Event, std::vector<Event>, Later> events;
    uint64_t seq = 0;
    uint64_t now = 0;

    // Bottleneck.
    double link_free = 0;  // ns of simulated time

    // Sending lane.
    engine::TarnelState ctl;
    uint64_t next_pn = 0;
    uint64_t inflight_base = 0;
    std::deque<Record> inflight;
    uint64_t inflight_bytes = 0;
    std::optional<uint64_t> largest_acked;
    uint64_t srtt = 300 * kMs, rttvar = 150 * kMs, min_rtt = UINT64_MAX, latest_rtt = 0;
    bool has_rtt = false;
    uint32_t pto_count = 0, probes = 0;
    uint64_t last_ack_at = 0, next_send_at = 0;
    bool stalled = false;
    uint64_t wake_gen = 0;
    std::optional<uint32_t> receiver_clock_last;
    uint64_t drops = 0;
    uint64_t fed = 0;
    // Owned by the caller of record_acks; null means that fed acks are not kept.
    std::vector<FedAck>* recorded = nullptr;

    // Receiving lane.
    uint64_t rx_bytes = 0, delivered = 0;
    uint32_t data_since_ack = 0, since_ack = 0;
    std::optional<uint32_t> one_way_min;
    std::vector<uint64_t> pending;
    uint64_t rx_largest = 0, rx_largest_at = 0, rx_last_ack_at = 0;
    bool rx_any = false, ack_timer = false;
    std::deque<AckMsg> acks;

    // Competitor.
    bool comp_on = false;
    double cwnd = 10, ssthresh = 1e18, w_max = 0, k = 0;
    uint64_t epoch = 0, next_seq = 0, comp_base = 0, recovery_seq = 0, comp_inflight = 0;
    uint64_t comp_highest = 0, comp_last_ack = 0, comp_delivered = 0;
    std::deque<uint8_t> comp_out;  // 0 outstanding, 1 acknowledged, 2 lost

    // Trace.
    std::vector<TracePoint> trace;
    std::vector<std::pair<uint64_t, TarnelPhase>> phases;
    uint64_t trace_delivered = 0, trace_comp = 0, trace_sent = 0;

    // The members set here must precede the body, which derives the buffer from bytes_per_s. With
    // no buffer given it holds one round trip of data: 100 Mbit/s and 20 ms give 12,500,000 * 0.02
    // = 250,000 bytes. The floor of ten full packets keeps short or slow paths usable.
    explicit Impl(const SimConfig& c)
        : cfg(c),
          bytes_per_s(c.path.rate_bps / 8),
          owd(c.path.rtt_ns / 2),
          rng(c.path.seed),
          ctl(engine::new_tarnel(c.settings)) {
        buffer =
            c.path.buffer_bytes != 0
                ? c.path.buffer_bytes
                : static_cast<uint64_t>(bytes_per_s * static_cast<double>(c.path.rtt_ns) / 1e9);
        buffer = std::max<uint64_t>(buffer, 10 * kWire);
        phases.emplace_back(0, ctl.phase);
        schedule_wake(0);
        push(c.trace_interval_ns, Ev::Trace, 0, 0);
        if (c.competitor) push(c.competitor->start_ns, Ev::CompWake, 0, 0);
    }

    void push(uint64_t at, Ev kind, uint64_t a, uint32_t b) {
        events.push(Event{at, seq++, kind, a, b});
    }

    // Keeps the top 53 bits of the draw, as many as a double holds exactly, and scales them into 0
    // up to but not including 1.
    double uniform() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

    uint32_t receiver_clock(uint64_t t) const {
        return static_cast<uint32_t>((t + kReceiverOrigin) / 1000);
    }
    uint32_t sender_clock(uint64_t t) const {
        return static_cast<uint32_t>((t + kSenderOrigin) / 1000);
    }

    // link_free is the moment the link will have sent all it accepted, so the time still left
    // times the rate is the queue. At 12,500,000 bytes/s, 1 ms left means 12,500 bytes; a
    // link_free in the past means an empty queue.
    double backlog_bytes(uint64_t t) const {
        return std::max(link_free - static_cast<double>(t), 0.0) * bytes_per_s / 1e9;
    }

    // Drop-tail bottleneck, then random loss; returns the arrival time at the
    // far end, or nothing when the packet is gone.
    std::optional<uint64_t> through_bottleneck(uint64_t t, bool lane) {
        if (backlog_bytes(t) + kWire > static_cast<double>(buffer)) {
            // Counts the lane's overflow drops; neither the competitor's drops nor random losses
            // show up in this figure.
            if (lane) ++drops;
            return std::nullopt;
        }
        // An idle link starts at t, a busy one after its backlog. At 12,500,000 bytes/s a packet
        // takes 120,000 ns. The random loss comes after this step, so a packet lost that way has
        // still used link time.
        link_free = std::max(link_free, static_cast<double>(t)) + kWire * 1e9 / bytes_per_s;
        if (cfg.path.loss > 0 && uniform() < cfg.path.loss) return std::nullopt;
        return static_cast<uint64_t>(std::llround(link_free)) + owd;
    }

    // ---- sending lane ----

    void schedule_wake(uint64_t at) {
        // A queued wake cannot be taken out of the heap. Raising the generation makes older ones
        // stale, and run_until skips them, so one wake at most is live.
        ++wake_gen;
        push(at, Ev::SenderWake, wake_gen, 0);
    }

    // Declares packets below the largest acknowledged one lost, either because that one is at
    // least three numbers ahead or because they are older than 9/8 of the round trip, with 1 ms as
    // the least. With 40 ms the delay is 45 ms. The time rule is off for paths under 2 ms. The
    // caller must hand the returned count to the controller.
    uint32_t detect_lost() {
        if (!largest_acked) return 0;
        const uint64_t delay = std::max(9 * std::max(srtt, latest_rtt) / 8, kMs);
        uint32_t lost = 0;
        for (size_t i = 0; i < inflight.size(); ++i) {
            const uint64_t pn = inflight_base + i;
            if (pn >= *largest_acked) break;
            Record& r = inflight[i];
            if (r.state != 0) continue;
            const bool by_count = pn + 3 <= *largest_acked;
            const bool by_time = min_rtt >= 2 * kMs && now - r.sent_at > delay;
            if (!by_count && !by_time) break;  // later records are younger still
            r.state = 2;
            inflight_bytes -= kWire;
            ++lost;
        }
        // Finished and lost records leave once nothing older is in flight. A lost one behind an
        // older open packet stays, so a late ack can still find it.
        while (!inflight.empty() && inflight.front().state != 0) {
            inflight.pop_front();
            ++inflight_base;
        }
        return lost;
    }

    // Gives the time at which silence counts as a timeout, worked out from the oldest packet still
    // in flight, or nothing when no bytes are in flight.
    std::optional<uint64_t> pto_at() const {
        if (inflight_bytes == 0) return std::nullopt;
        engine::PtoInputs in;
        in.in_flight = true;
        for (const Record& r : inflight) {
            if (r.state == 0) {
                in.oldest_sent_at = r.sent_at;
                break;
            }
        }
        in.last_ack_at = last_ack_at;
        in.has_rtt_sample = has_rtt;
        in.srtt = srtt;
        in.rttvar = rttvar;
        in.pto_count = pto_count;
        return engine::pto_deadline(in);
    }

    // The steps depend on their order: a due timeout first grants probes and lifts the stall, then
    // losses free room under the limit, then batches go out, and last the next wake is set from
    // the new state.
    void sender_pass() {
        if (auto deadline = pto_at(); deadline && now >= *deadline) {
            ++pto_count;
            // Two packets may go beyond the in-flight limit. Without them a lane whose whole
            // window was lost would have no ack to restart it.
            probes = 2;
            last_ack_at = now;
            stalled = false;
        }
        if (inflight_bytes > 0 && largest_acked) ctl.round_lost += detect_lost();

        for (int burst = 0; burst < 8 && !stalled && now >= next_send_at; ++burst) {
            const double paced = engine::tarnel_pacing_rate(ctl);
            // A batch is about 250 µs of sending, from 1 to 64 packets. At 12,500,000 bytes/s that
            // is 3125 bytes, or 2.08 packets, rounded up to 3.
            uint64_t n = static_cast<uint64_t>(std::ceil(paced * 0.00025 / kWire));
            n = std::clamp<uint64_t>(n, 1, 64);
            const uint64_t limit = engine::tarnel_inflight_limit(ctl, has_rtt ? min_rtt : srtt);
            uint64_t built = 0;
            for (; built < n; ++built) {
                if (inflight_bytes + kWire > limit) {
                    if (probes > 0) {
                        --probes;
                    } else {
                        // Stalled means that not even one packet fitted. It lasts until an ack or
                        // a timeout clears it; until then no wake is set for pacing, just for the
                        // timeout.
                        if (built == 0) stalled = true;
                        break;
                    }
                }
                // Recorded before the bottleneck decides. The sender cannot see a drop, so the
                // packet counts as in flight until detect_lost gives it up.
                inflight.push_back(Record{now, 0});
                inflight_bytes += kWire;
                const uint64_t pn = next_pn++;
                if (auto arrive = through_bottleneck(now, true)) {
                    push(*arrive, Ev::LaneArrive, pn, sender_clock(now));
                }
            }
            if (built == 0) {
                next_send_at = std::max(next_send_at, now);
                break;
            }
            // Advances from the planned time, not from now, so small delays do not lower the
            // average rate. Three packets at 12,500,000 bytes/s move it by 360,000 ns.
            next_send_at += static_cast<uint64_t>(static_cast<double>(built * kWire) * 1e9 / paced);
        }
        // A lane more than 2 ms behind its plan keeps just 1 ms of credit. Otherwise a long stall
        // would be followed by a burst making up for all of it.
        if (next_send_at + 2 * kMs < now) {
            next_send_at = now - kMs;
            engine::note_app_limited(ctl);
        }
        if (stalled) engine::note_app_limited(ctl);

        uint64_t wake = UINT64_MAX;
        if (!stalled) wake = std::max(next_send_at, now);
        // The extra nanosecond makes a timeout wake land later than now, so a deadline already
        // reached cannot hold simulated time in place.
        if (auto deadline = pto_at()) wake = std::min(wake, std::max(*deadline, now + 1));
        if (wake != UINT64_MAX) schedule_wake(wake);
    }

    void on_ack(const AckMsg& m) {
        if (m.largest_pn >= next_pn) return;
        uint64_t acked = 0, sample_sent = 0;
        bool sample = false;
        for (uint64_t pn : m.pns) {
            // Packets whose records were already trimmed are skipped; the unsigned index below
            // relies on this check.
            if (pn < inflight_base || pn >= inflight_base + inflight.size()) continue;
            Record& r = inflight[pn - inflight_base];
            if (r.state == 0) {
                r.state = 1;
                inflight_bytes -= kWire;
                ++acked;
                // A round trip is measured only when the largest packet of the ack is newly
                // acknowledged, because the ack delay was counted from that packet's arrival.
                if (pn == m.largest_pn) {
                    sample = true;
                    sample_sent = r.sent_at;
                }
            } else if (r.state == 2) {
                // Late arrival of a packet given up before. Its bytes left inflight_bytes when it
                // was declared lost, so they must not be subtracted again, and it does not count
                // as newly acknowledged.
                r.state = 1;
            }
        }
        largest_acked = std::max(largest_acked.value_or(0), m.largest_pn);
        if (sample) {
            const uint64_t rtt = now > sample_sent ? now - sample_sent : 0;
            latest_rtt = rtt;
            const uint64_t delay = uint64_t{m.ack_delay_us} * 1000;
            if (!has_rtt) {
                min_rtt = srtt = rtt;
                rttvar = rtt / 2;
                has_rtt = true;
            } else {
                uint64_t adjusted = rtt;
                // The receiver's delay is taken off only if the result stays above the minimum:
                // with a minimum of 20 ms and a delay of 1 ms, 25 ms becomes 24 ms, while 20.5 ms
                // stays as it is.
                if (rtt < min_rtt) {
                    min_rtt = rtt;
                } else if (rtt > min_rtt + delay) {
                    adjusted = rtt - delay;
                }
                const uint64_t diff = srtt > adjusted ? srtt - adjusted : adjusted - srtt;
                // Must come before srtt changes, since diff is measured against the old value.
                // With srtt 20 ms, rttvar 4 ms and a sample of 28 ms, diff is 8, rttvar becomes 5
                // and srtt 21.
                rttvar = (3 * rttvar + diff) / 4;
                srtt = (7 * srtt + adjusted) / 8;
            }
        }
        const uint32_t lost = detect_lost();
        last_ack_at = now;
        pto_count = 0;
        stalled = false;

        // The signed difference orders clocks across the 32-bit wrap: 4 after 4,294,967,290 is 10
        // µs later. An ack older than the last one is not fed, but the losses it revealed still go
        // into the round.
        if (!receiver_clock_last ||
            static_cast<int32_t>(m.receiver_clock - *receiver_clock_last) >= 0) {
            receiver_clock_last = m.receiver_clock;
            engine::TarnelAck a;
            a.srtt_ns = srtt;
            a.min_rtt_ns = has_rtt ? min_rtt : 300 * kMs;
            a.newly_acked = acked;
            a.newly_lost = lost;
            a.receiver_clock_us = m.receiver_clock;
            a.bytes_received = m.bytes;
            if (m.data_packets > 0) a.one_way_us = m.min_one_way;
            // Zero stands for no sample. kClockBase keeps a packet sent at simulated time 0 from
            // looking like that.
            a.sample_time = sample ? kClockBase + sample_sent : 0;
            const TarnelPhase before = ctl.phase;
            engine::tarnel_on_ack(ctl, kClockBase + now, a);
            ++fed;
            if (recorded) recorded->push_back(FedAck{kClockBase + now, a});
            if (ctl.phase != before) phases.emplace_back(now, ctl.phase);
        } else {
            ctl.round_lost += lost;
        }
        sender_pass();
    }

    // ---- receiving lane ----

    void send_ack() {
        AckMsg m;
        m.receiver_clock = receiver_clock(now);
        m.bytes = rx_bytes;
        m.min_one_way = one_way_min.value_or(0);
        m.data_packets = one_way_min ? std::max<uint32_t>(data_since_ack, 1) : 0;
        m.largest_pn = rx_largest;
        m.ack_delay_us = static_cast<uint32_t>((now - rx_largest_at) / 1000);
        // Hands over the packet numbers and leaves pending empty for the next ack.
        m.pns.swap(pending);
        acks.push_back(std::move(m));
        // The return path has a fixed delay and neither queue nor loss, so acks arrive in the
        // order sent and the front of acks is the one each event means.
        push(now + owd, Ev::AckArrive, 0, 0);
        one_way_min.reset();
        since_ack = data_since_ack = 0;
        rx_last_ack_at = now;
    }

    void on_lane_arrive(uint64_t pn, uint32_t stamp) {
        rx_bytes += kDatagram;
        delivered += kWire;
        ++data_since_ack;
        ++since_ack;
        pending.push_back(pn);
        if (!rx_any || pn > rx_largest) {
            rx_largest = pn;
            rx_largest_at = now;
            rx_any = true;
        }
        // The two clocks have unrelated origins, so this is not a true delay; only differences
        // between such values mean something. Unsigned subtraction and the signed comparison below
        // carry them over a wrap.
        const uint32_t s = receiver_clock(now) - stamp;
        if (!one_way_min || static_cast<int32_t>(s - *one_way_min) < 0) one_way_min = s;
        // An ack goes out after ack_every packets or once 1 ms has passed since the last one.
        // Otherwise a single timer covers the rest, so the tail of a burst is acknowledged too.
        if (data_since_ack >= cfg.ack_every || now - rx_last_ack_at >= kMs) {
            send_ack();
        } else if (!ack_timer) {
            ack_timer = true;
            push(rx_last_ack_at + kMs, Ev::AckTimer, 0, 0);
        }
    }

    // ---- competitor ----

    bool comp_active() const {
        return cfg.competitor && now >= cfg.competitor->start_ns && now < cfg.competitor->stop_ns;
    }

    void comp_send() {
        // The window is counted in packets, and a dropped one keeps its place until an ack or the
        // timeout shows it lost.
        while (comp_active() && static_cast<double>(comp_inflight) < std::floor(cwnd)) {
            const uint64_t s = next_seq++;
            comp_out.push_back(0);
            ++comp_inflight;
            if (auto arrive = through_bottleneck(now, false)) push(*arrive, Ev::CompArrive, s, 0);
        }
    }

    // Cuts the window to 0.7 and sets k, the seconds until the cubic curve is back at w_max. From
    // 100 packets, k = cbrt(75) = 4.22 s, and the curve starts at 100 - 0.4 * 75 = 70, the cut
    // window.
    void comp_loss_event() {
        w_max = cwnd;
        cwnd = std::max(cwnd * 0.7, 2.0);
        ssthresh = cwnd;
        k = std::cbrt(w_max * 0.3 / 0.4);
        epoch = now;
        // Losses among packets sent before this point belong to the same event and do not cut the
        // window again.
        recovery_seq = next_seq;
    }

    void on_comp_ack(uint64_t s) {
        comp_last_ack = now;
        if (s < comp_base || s >= comp_base + comp_out.size()) return;
        uint8_t& st = comp_out[s - comp_base];
        if (st != 0) return;
        st = 1;
        --comp_inflight;
        comp_highest = std::max(comp_highest, s);
        bool loss = false;
        // A packet is lost once one at least three numbers higher is acknowledged: with 10
        // acknowledged, all up to 7 still open are.
        for (size_t i = 0; i < comp_out.size() && comp_base + i + 3 <= comp_highest; ++i) {
            if (comp_out[i] == 0) {
                comp_out[i] = 2;
                --comp_inflight;
                if (comp_base + i >= recovery_seq) loss = true;
            }
        }
        while (!comp_out.empty() && comp_out.front() != 0) {
            comp_out.pop_front();
            ++comp_base;
        }
        if (loss) {
            comp_loss_event();
        } else if (cwnd < ssthresh) {
            // Slow start: one more packet per ack, about double per round trip.
            cwnd += 1;
        } else {
            const double t = static_cast<double>(now - epoch) / 1e9;
            const double target = 0.4 * (t - k) * (t - k) * (t - k) + w_max;
            // Spread over a window of acks, these steps bring cwnd to about the target; at or
            // above the target it barely grows.
            cwnd += target > cwnd ? (target - cwnd) / cwnd : 0.01 / cwnd;
        }
        comp_send();
    }

    void on_comp_wake() {
        // Retransmission timeout: nothing acknowledged for a second.
        if (comp_inflight > 0 && now - comp_last_ack > 1'000 * kMs) {
            for (auto& st : comp_out) {
                if (st == 0) st = 2;
            }
            comp_inflight = 0;
            comp_out.clear();
            // Acks still on their way for older packets now fall below the base, and on_comp_ack
            // ignores them.
            comp_base = next_seq;
            comp_loss_event();
            // Set after the loss event, which derives ssthresh from the old window; slow start
            // then climbs from 2 to that threshold.
            cwnd = 2;
            comp_last_ack = now;
        }
        if (comp_active()) {
            // Starts the silence timer at the first send, not at time 0.
            if (comp_last_ack == 0) comp_last_ack = now;
            comp_send();
        }
        if (cfg.competitor && now < cfg.competitor->stop_ns)
            push(now + 100 * kMs, Ev::CompWake, 0, 0);
    }

    // ---- trace ----

    void on_trace() {
        // Rates are the change in a running total since the last point, divided by the interval,
        // which must be above zero. sent_rate includes packets that were dropped.
        const double dt = static_cast<double>(cfg.trace_interval_ns) / 1e9;
        TracePoint p;
        p.t_s = static_cast<double>(now) / 1e9;
        p.pacing_rate = engine::tarnel_pacing_rate(ctl);
        p.delivered_rate = static_cast<double>(delivered - trace_delivered) / dt;
        p.sent_rate = static_cast<double>((next_pn - trace_sent) * kWire) / dt;
        trace_sent = next_pn;
        p.competitor_rate = static_cast<double>(comp_delivered - trace_comp) / dt;
        p.queue_ms = backlog_bytes(now) / bytes_per_s * 1e3;
        p.ctl_queue_ms = ctl.queue_delay / 1e3;
        p.phase = ctl.phase;
        trace.push_back(p);
        trace_delivered = delivered;
        trace_comp = comp_delivered;
        push(now + cfg.trace_interval_ns, Ev::Trace, 0, 0);
    }

    // Handles events up to and including t, then sets the clock to t even if nothing happened
    // there. Successive calls go on from that state, so t must not decrease.
    void run_until(uint64_t t) {
        while (!events.empty() && events.top().at <= t) {
            const Event e = events.top();
            events.pop();
            now = e.at;
            switch (e.kind) {
                case Ev::SenderWake:
                    if (e.a == wake_gen) sender_pass();
                    break;
                case Ev::LaneArrive:
                    on_lane_arrive(e.a, e.b);
                    break;
                case Ev::AckArrive: {
                    AckMsg m = std::move(acks.front());
                    acks.pop_front();
                    on_ack(m);
                    break;
                }
                case Ev::AckTimer:
                    ack_timer = false;
                    // An ack sent by count may have covered all packets since the timer was set;
                    // then there is nothing to report.
                    if (since_ack > 0) send_ack();
                    break;
                case Ev::CompArrive:
                    comp_delivered += kWire;
                    push(now + owd, Ev::CompAckArrive, e.a, 0);
                    break;
                case Ev::CompAckArrive:
                    on_comp_ack(e.a);
                    break;
                case Ev::CompWake:
                    on_comp_wake();
                    break;
                case Ev::Trace:
                    on_trace();
                    break;
            }
        }
        now = t;
    }
};

PathSim::PathSim(const SimConfig& config) : impl_(std::make_unique<Impl>(config)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
PathSim::~PathSim() = default;

void PathSim::run_until(uint64_t t_ns) {
    impl_->run_until(t_ns);
}
// Takes effect for acks fed from now on. The vector must outlive further runs, or null must be
// passed first.
void PathSim::record_acks(std::vector<FedAck>* out) {
    impl_->recorded = out;
}
uint64_t PathSim::now() const {
    return impl_->now;
}
const engine::TarnelState& PathSim::controller() const {
    return impl_->ctl;
}
uint64_t PathSim::delivered_bytes() const {
    return impl_->delivered;
}
uint64_t PathSim::competitor_delivered_bytes() const {
    return impl_->comp_delivered;
}
uint64_t PathSim::buffer_drops() const {
    return impl_->drops;
}
uint64_t PathSim::acks_fed() const {
    return impl_->fed;
}
double PathSim::queue_ms() const {
    return impl_->backlog_bytes(impl_->now) / impl_->bytes_per_s * 1e3;
}
const std::vector<TracePoint>& PathSim::trace() const {
    return impl_->trace;
}
const std::vector<std::pair<uint64_t, TarnelPhase>>& PathSim::phase_changes() const {
    return impl_->phases;
}

// The starting phase is listed at time 0, so asking for it gives 0 even if it is entered again
// later.
std::optional<uint64_t> PathSim::first_entry(TarnelPhase phase) const {
    for (const auto& [at, p] : impl_->phases) {
        if (p == phase) return at;
    }
    return std::nullopt;
}

// Averages the points after from_s up to and including to_s, so adjoining windows share none. At
// 0.1 s intervals, 1 to 2 takes the points from 1.1 to 2.0, which cover just that second. No
// points give 0.
double PathSim::mean_delivered_rate(double from_s, double to_s) const {
    double sum = 0;
    int n = 0;
    for (const TracePoint& p : impl_->trace) {
        if (p.t_s > from_s && p.t_s <= to_s) {
            sum += p.delivered_rate;
            ++n;
        }
    }
    return n > 0 ? sum / n : 0.0;
}

double PathSim::mean_queue_ms(double from_s, double to_s) const {
    double sum = 0;
    int n = 0;
    for (const TracePoint& p : impl_->trace) {
        if (p.t_s > from_s && p.t_s <= to_s) {
            sum += p.queue_ms;
            ++n;
        }
    }
    return n > 0 ? sum / n : 0.0;
}

}  // namespace vantoro::sim
