// The cost of the rate controller's per-ACK feed, replaying the acknowledgements
// of simulated runs (the ACKs a lane fed its controller, with their clock
// readings), beside what a fit and a rate maximum over 4,096 samples cost with
// the running sums and the tree against a plain walk over every sample.
//
//   vantoro-bench-tarnel [Google Benchmark flags]
//   vantoro-bench-tarnel --trace FILE   one simulated run as CSV, for bench/plot_tarnel.sh

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cc/tarnel.hpp"
#include "path_sim.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::sim;

namespace {

// One simulated path and how long to run it: config_of() turns the fields into a SimConfig,
// recording() simulates `seconds` of it, and feed() prints `name` as the row's label.
struct Scenario {
    const char* name;
    double mbps;
    uint64_t rtt_ms;
    double loss;
    uint32_t ack_every;
    bool competitor;
    uint64_t seconds;
};

const Scenario kScenarios[] = {
    {"200Mbit_50ms_loss1", 200, 50, 0.01, 32, false, 20},
    {"1Gbit_100ms", 1000, 100, 0, 32, false, 20},
    {"200Mbit_50ms_competitor", 200, 50, 0, 32, true, 30},
    // About 100,000 ACKs a second: every buffer at its 4,096-entry bound.
    {"10Gbit_1ms_100kAcks", 10'000, 1, 0, 8, false, 2},
};

SimConfig config_of(const Scenario& sc) {
    SimConfig cfg;
    cfg.path.rate_bps = sc.mbps * 1e6;
    cfg.path.rtt_ns = sc.rtt_ms * kMs;
    cfg.path.loss = sc.loss;
    cfg.ack_every = sc.ack_every;
    if (sc.competitor) {
        // Two bandwidth-delay products, worked out in double: 200 Mbit/s and 50 ms give 2 *
        // 25,000,000 * 0.05 = 2,500,000 bytes.
        cfg.path.buffer_bytes = static_cast<uint64_t>(2 * cfg.path.rate_bps / 8 *
                                                      static_cast<double>(cfg.path.rtt_ns) / 1e9);
        // The other flow is there from 5 s to 25 s, so the scenario's 30 s also hold time before
        // it starts and after it ends.
        cfg.competitor = CompetitorConfig{5 * kSec, 25 * kSec};
    }
    return cfg;
}

// Simulates a scenario the first time it is asked for and keeps its ACKs, because Google Benchmark
// may call feed() several times while it settles on an iteration count. The returned reference
// stays valid, as the array is static.
const std::vector<FedAck>& recording(size_t index) {
    static std::vector<FedAck> recorded[std::size(kScenarios)];
    std::vector<FedAck>& acks = recorded[index];
    if (acks.empty()) {
        PathSim sim(config_of(kScenarios[index]));
        // Must come before run_until(), which is what produces the ACKs.
        sim.record_acks(&acks);
        sim.run_until(kScenarios[index].seconds * kSec);
    }
    return acks;
}

void feed(benchmark::State& state) {
    const size_t index = static_cast<size_t>(state.range(0));
    const std::vector<FedAck>& acks = recording(index);
    const RateSettings settings = SimConfig::default_settings();
    TarnelState s = new_tarnel(settings);
    size_t i = 0;
    for (auto _ : state) {
        // The recording is used up. Its clock readings start over from the first ACK, so the
        // controller must be new too, or time would run backwards for it. Making it is kept out of
        // the timing.
        if (i == acks.size()) {
            state.PauseTiming();
            s = new_tarnel(settings);
            i = 0;
            state.ResumeTiming();
        }
        tarnel_on_ack(s, acks[i].now, acks[i].ack);
        ++i;
    }
    benchmark::DoNotOptimize(s.rate);
    state.SetLabel(kScenarios[index].name);
    const auto& last = acks.back();
    // ACKs per second of simulated time, not the speed of this loop: 200,000 ACKs spread over 2 s
    // give 100,000.
    state.counters["acks_per_s"] =
        static_cast<double>(acks.size()) / (static_cast<double>(last.now - acks.front().now) / 1e9);
}
// DenseRange includes both ends, hence the - 1. A scenario added to the table is picked up here by
// itself.
BENCHMARK(feed)->DenseRange(0, std::size(kScenarios) - 1);

// ---- one fit and one rate maximum over 4,096 samples ----

DelaySamples full_delay_samples() {
    DelaySamples d;
    uint64_t t = 10 * kSec;
    for (size_t i = 0; i < DelaySamples::kCapacity; ++i) {
        t += 20'000;
        // A sawtooth below 1,000 ns on a ramp of 1 ns every ten samples, so the fit has both
        // scatter and a slope. Sample 150 gets 1,050 % 1,000 + 15 = 65 ns.
        d.push(t, static_cast<int64_t>(i * 7 % 1'000) + static_cast<int64_t>(i / 10), 0);
    }
    return d;
}

void fit_with_sums(benchmark::State& state) {
    const DelaySamples d = full_delay_samples();
    // The window spans the oldest to the newest sample, so fit_with_walk() has to visit the whole
    // buffer.
    const uint64_t a = d.oldest().at, b = d[d.size() - 1].at;
    for (auto _ : state) benchmark::DoNotOptimize(d.fit(a, b, DelayColumn::Raw));
}
BENCHMARK(fit_with_sums);

// The fit as a walk over every sample in the window, from the newest.
std::optional<SlopeFit> walk_fit(const DelaySamples& d, uint64_t a, uint64_t b) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (size_t i = d.size(); i-- > 0;) {
        const auto& p = d[i];
        // Going back from the newest, the first sample before `a` ends the walk, while one after
        // `b` is only skipped because older ones may still lie inside.
        if (p.at < a) break;
        if (p.at > b) continue;
        const double x = static_cast<double>(p.at - a) / 1e9, y = static_cast<double>(p.owd) / 1e6;
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
    }
    const double det = n * sxx - sx * sx;
    // Samples that share one time make det zero and leave the slope undefined. The minimum of six
    // also keeps n and n - 2 above zero for the divisions below.
    if (n < 6 || std::fabs(det) < 1e-18) return std::nullopt;
    const double slope = (n * sxy - sx * sy) / det;
    // Rounding can push the residual of a near-perfect line slightly below zero, which would spoil
    // the square root.
    const double ssr = std::fmax(syy - sy * sy / n - slope * (sxy - sx * sy / n), 0.0);
    // The slope, in ms per second, and its standard error. The variance is at least 4e-10 ms², a
    // deviation of 20 ns, so a perfect line still gets a nonzero error.
    return SlopeFit{slope, std::sqrt(std::fmax(ssr / (n - 2), 4e-10) * n / det)};
}

void fit_with_walk(benchmark::State& state) {
    const DelaySamples d = full_delay_samples();
    const uint64_t a = d.oldest().at, b = d[d.size() - 1].at;
    for (auto _ : state) benchmark::DoNotOptimize(walk_fit(d, a, b));
}
BENCHMARK(fit_with_walk);

RateHistory full_rate_history() {
    RateHistory h;
    for (size_t i = 0; i < RateHistory::kCapacity; ++i) {
        // Scattered rates, no two alike, since 10,007 is prime and larger than the entry count.
        // Entry 2 adds 15,838 % 10,007 = 5,831.
        h.push(10 * kSec + i * 10'000, 1e6 + static_cast<double>(i * 7'919 % 10'007));
    }
    return h;
}

void rate_max_with_tree(benchmark::State& state) {
    const RateHistory h = full_rate_history();
    // One nanosecond past the first entry, which leaves it outside the window.
    const uint64_t a = h[0].at + 1, b = h.newest().at;
    for (auto _ : state) benchmark::DoNotOptimize(h.max_since(a, b, 0));
}
BENCHMARK(rate_max_with_tree);

void rate_max_with_walk(benchmark::State& state) {
    const RateHistory h = full_rate_history();
    const uint64_t a = h[0].at + 1, b = h.newest().at;
    for (auto _ : state) {
        // Starts from the rate already in force at `a`; the loop sees only entries inside the
        // window.
        double m = h.rate_in_effect(a, 0);
        for (size_t i = 0; i < h.size(); ++i) {
            if (h[i].at >= a && h[i].at <= b && h[i].rate > m) m = h[i].rate;
        }
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(rate_max_with_walk);

// ---- the run behind the plot ----

int write_trace(const char* path) {
    // 200 Mbit/s, 50 ms, a buffer of two bandwidth-delay products; a cubic
    // flow shares the path from 10 s to 25 s.
    SimConfig cfg;
    cfg.path.rate_bps = 200e6;
    cfg.path.rtt_ns = 50 * kMs;
    cfg.path.buffer_bytes = static_cast<uint64_t>(2 * 200e6 / 8 * 0.050);
    cfg.competitor = CompetitorConfig{10 * kSec, 25 * kSec};
    PathSim sim(cfg);
    sim.run_until(40 * kSec);
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return 1;
    }
    std::fprintf(out,
                 "t_s,pacing_mbps,sent_mbps,delivered_mbps,competitor_mbps,queue_ms,measured_queue_"
                 "ms,phase\n");
    for (const TracePoint& p : sim.trace()) {
        // Rates are held in bytes per second and written in Mbit/s: 25,000,000 becomes 200.000.
        // The order must match the header row.
        std::fprintf(out, "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%d\n", p.t_s, p.pacing_rate * 8 / 1e6,
                     p.sent_rate * 8 / 1e6, p.delivered_rate * 8 / 1e6, p.competitor_rate * 8 / 1e6,
                     p.queue_ms, p.ctl_queue_ms, static_cast<int>(p.phase));
    }
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the library sees the arguments, as it would reject --trace as unrecognized.
    if (argc == 3 && std::strcmp(argv[1], "--trace") == 0) return write_trace(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
