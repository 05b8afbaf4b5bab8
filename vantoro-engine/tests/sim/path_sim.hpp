#pragma once
// A deterministic network path for exercising the rate controller in
// simulated time: one sending lane paced by a controller, a drop-tail
// bottleneck of a given rate and buffer, a fixed propagation delay each way,
// seeded random loss behind the bottleneck, and a receiver that acknowledges
// the way the lanes do (every 32 data packets, or after 1 ms). Optionally a
// loss-driven competitor (a cubic window, acknowledged packet by packet)
// shares the bottleneck for a stretch of the run.
//
// Test and benchmark code only; nothing in the product uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cc/tarnel.hpp"

namespace vantoro::sim {

struct PathConfig {
    double rate_bps = 200e6;       // bottleneck rate in bits per second
    uint64_t rtt_ns = 50'000'000;  // propagation delay there and back
    uint64_t buffer_bytes = 0;     // bottleneck buffer; 0 means one bandwidth-delay product
    double loss = 0;               // chance that a packet is lost after the bottleneck
    uint64_t seed = 1;
};

// A loss-driven flow that sends from start_ns until stop_ns (simulated time).
struct CompetitorConfig {
    uint64_t start_ns = 0;
    uint64_t stop_ns = UINT64_MAX;
};

struct SimConfig {
    PathConfig path;
    engine::RateSettings settings = default_settings();
    std::optional<CompetitorConfig> competitor;
    uint64_t trace_interval_ns = 10'000'000;
    // The receiver acknowledges after this many data packets (or after 1 ms).
    uint32_t ack_every = 32;

    // The transfer worker's defaults for one lane: no rate limit, 20 Mbit/s start.
    static engine::RateSettings default_settings() {
        engine::RateSettings s;
        s.max_rate = 3'125'000'000.0;
        s.min_rate = 0;
        s.start_rate = 2'500'000.0;
        s.lanes = 1;
        return s;
    }
};

struct TracePoint {
    double t_s = 0;
    double pacing_rate = 0;      // bytes per second
    double sent_rate = 0;        // wire bytes per second the lane sent
    double delivered_rate = 0;   // wire bytes per second that reached the receiver
    double competitor_rate = 0;  // the competitor's wire bytes per second delivered
    double queue_ms = 0;         // the bottleneck's queue, as delay
    double ctl_queue_ms = 0;     // the queue delay the controller measured
    engine::TarnelPhase phase = engine::TarnelPhase::Startup;
};

// One acknowledgement as the controller was fed it, with its clock reading.
struct FedAck {
    uint64_t now = 0;
    engine::TarnelAck ack;
};

class PathSim {
  public:
    explicit PathSim(const SimConfig& config);
    ~PathSim();
    PathSim(const PathSim&) = delete;
    PathSim& operator=(const PathSim&) = delete;

    // Appends every ACK fed to the controller from now on to `out` (nullptr stops).
    void record_acks(std::vector<FedAck>* out);

    // Runs the simulation up to t_ns of simulated time (from the start).
    void run_until(uint64_t t_ns);
    uint64_t now() const;

    const engine::TarnelState& controller() const;
    // Wire bytes of the controlled lane that reached the receiver so far.
    uint64_t delivered_bytes() const;
    uint64_t competitor_delivered_bytes() const;
    // Packets of the controlled lane dropped by the full buffer so far.
    uint64_t buffer_drops() const;
    uint64_t acks_fed() const;
    // The bottleneck's queue as delay, now.
    double queue_ms() const;

    const std::vector<TracePoint>& trace() const;
    // Each phase change of the controller: (simulated time, new phase).
    const std::vector<std::pair<uint64_t, engine::TarnelPhase>>& phase_changes() const;
    std::optional<uint64_t> first_entry(engine::TarnelPhase phase) const;

    // Mean of a trace column over [from_s, to_s).
    double mean_delivered_rate(double from_s, double to_s) const;
    double mean_queue_ms(double from_s, double to_s) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::sim
