// The controller on simulated paths: one lane paced through a drop-tail
// bottleneck, alone or beside a loss-driven flow. Simulated time, so a minute
// of a gigabit path takes well under a second.

#include <gtest/gtest.h>

#include <string>

#include "path_sim.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::sim;
using engine::TarnelPhase;

namespace {

struct PathCase {
    double mbps;
    uint64_t rtt_ms;
    double loss;
};

std::string name_of(const PathCase& c) {
    return std::to_string(static_cast<int>(c.mbps)) + " Mbit/s, " + std::to_string(c.rtt_ms) +
           " ms, loss " + std::to_string(c.loss);
}

double fraction_in(const PathSim& sim, TarnelPhase phase, double from_s, double to_s) {
    int in = 0, all = 0;
    for (const TracePoint& p : sim.trace()) {
        if (p.t_s <= from_s || p.t_s > to_s) continue;
        ++all;
        if (p.phase == phase) ++in;
    }
    return all > 0 ? static_cast<double>(in) / all : 0.0;
}

double mean_competitor_rate(const PathSim& sim, double from_s, double to_s) {
    double sum = 0;
    int n = 0;
    for (const TracePoint& p : sim.trace()) {
        if (p.t_s <= from_s || p.t_s > to_s) continue;
        sum += p.competitor_rate;
        ++n;
    }
    return n > 0 ? sum / n : 0.0;
}

}  // namespace

TEST(TarnelSim, FillsThePathWithAShortQueue) {
    const PathCase cases[] = {
        {200, 50, 0},      {200, 50, 0.01}, {1000, 100, 0},
        {1000, 100, 0.01}, {20, 300, 0},    {20, 300, 0.01},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(name_of(c));
        SimConfig cfg;
        cfg.path.rate_bps = c.mbps * 1e6;
        cfg.path.rtt_ns = c.rtt_ms * kMs;
        cfg.path.loss = c.loss;
        PathSim sim(cfg);
        sim.run_until(10 * kSec);
        const uint64_t drops_at_10s = sim.buffer_drops();
        sim.run_until(40 * kSec);

        // Startup ends within a few round trips, and Drain gives way to Cruise
        // for good: no further phase change on a path of its own.
        const auto drain = sim.first_entry(TarnelPhase::Drain);
        const auto cruise = sim.first_entry(TarnelPhase::Cruise);
        ASSERT_TRUE(drain.has_value());
        ASSERT_TRUE(cruise.has_value());
        EXPECT_LT(*drain, 15 * c.rtt_ms * kMs);
        EXPECT_GT(*cruise, *drain);
        EXPECT_LT(*cruise - *drain, 4 * c.rtt_ms * kMs);
        EXPECT_EQ(sim.phase_changes().size(), 3u);
        EXPECT_EQ(sim.controller().phase, TarnelPhase::Cruise);

        // Delivered rate within 10 % of what the path can carry.
        const double capacity = c.mbps * 1e6 / 8 * (1 - c.loss);
        const double delivered = sim.mean_delivered_rate(10, 40);
        EXPECT_GT(delivered, 0.9 * capacity);
        EXPECT_LT(delivered, 1.1 * capacity);

        // The queue settles near the target: a few milliseconds (a little more
        // on the long thin path, where one packet is 0.6 ms), and the buffer
        // never overflows once Startup is over.
        const double q_target_ms = engine::tarnel_q_target(sim.controller()) / 1e3;
        const double queue = sim.mean_queue_ms(10, 40);
        EXPECT_LT(queue, std::max(2 * q_target_ms, c.rtt_ms / 20.0)) << "mean queue " << queue;
        EXPECT_EQ(sim.buffer_drops(), drops_at_10s);
    }
}

TEST(TarnelSim, CompetesWithALossDrivenFlowAndStopsWhenItLeaves) {
    // A cubic flow joins after Cruise has settled and leaves at 35 s; the
    // bottleneck buffers two bandwidth-delay products, so the competitor
    // keeps a long queue that a delay-based lane alone would cede to it.
    struct Case {
        PathCase path;
        uint64_t joins_s;
    } cases[] = {
        {{200, 50, 0}, 8},
        {{1000, 100, 0}, 3},
        {{20, 300, 0}, 5},
    };
    constexpr uint64_t kLeaves = 35;
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.path));
        SimConfig cfg;
        cfg.path.rate_bps = c.path.mbps * 1e6;
        cfg.path.rtt_ns = c.path.rtt_ms * kMs;
        cfg.path.buffer_bytes = static_cast<uint64_t>(2 * cfg.path.rate_bps / 8 *
                                                      static_cast<double>(cfg.path.rtt_ns) / 1e9);
        cfg.competitor = CompetitorConfig{c.joins_s * kSec, kLeaves * kSec};
        PathSim sim(cfg);
        sim.run_until(55 * kSec);
        const double capacity = c.path.mbps * 1e6 / 8;

        const auto compete = sim.first_entry(TarnelPhase::Compete);
        ASSERT_TRUE(compete.has_value());
        EXPECT_GT(*compete, c.joins_s * kSec);
        EXPECT_LT(*compete, (c.joins_s + 20) * kSec);

        // It holds its ground while the competitor stays, and both get a share.
        const double from = static_cast<double>(*compete) / 1e9 + 5;
        EXPECT_GT(fraction_in(sim, TarnelPhase::Compete, from, kLeaves), 0.9);
        EXPECT_GT(sim.mean_delivered_rate(from, kLeaves), 0.25 * capacity);
        EXPECT_GT(mean_competitor_rate(sim, from, kLeaves), 0.15 * capacity);

        // Once the competitor has gone it returns to Cruise with the path to
        // itself and a short queue.
        uint64_t back = 0;
        for (const auto& [at, phase] : sim.phase_changes()) {
            if (at > kLeaves * kSec && phase == TarnelPhase::Cruise) back = at;
        }
        ASSERT_NE(back, 0u);
        EXPECT_LT(back, (kLeaves + 15) * kSec);
        EXPECT_EQ(sim.controller().phase, TarnelPhase::Cruise);
        EXPECT_GT(sim.mean_delivered_rate(50, 55), 0.9 * capacity);
        EXPECT_LT(sim.mean_queue_ms(52, 55), c.path.rtt_ms / 10.0);
    }
}

TEST(TarnelSim, SameSeedSameRun) {
    SimConfig cfg;
    cfg.path.loss = 0.01;
    cfg.path.seed = 42;
    PathSim a(cfg), b(cfg);
    a.run_until(3 * kSec);
    b.run_until(3 * kSec);
    EXPECT_EQ(a.delivered_bytes(), b.delivered_bytes());
    EXPECT_EQ(a.controller().rate, b.controller().rate);
    EXPECT_EQ(a.acks_fed(), b.acks_fed());
}
