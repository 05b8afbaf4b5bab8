// One wire try's settings and its lanes and route lines, from the job and
// what the path memory remembers.

#include <gtest/gtest.h>

#include "vantoro/worker/wire/wire_route.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

// Checks how a job and a remembered path rate become the settings of one wire try, and further
// down how many bytes a try counts as moved. The defaults of this struct describe a plain job
// together with the plan expected for it, so a table row names just what differs; its initialisers
// must keep the order of the fields. The job gives rates in bits per second while the plan holds
// bytes per second, so numbers differ by a factor of eight. Each row is planned on its own, with
// nothing kept between rows.
struct Case {
    const char* name;
    uint64_t max_rate_bps = 0;
    uint64_t lanes = 0;
    const char* transport = "auto";
    uint64_t carried_bps = 0;
    std::optional<double> remembered{};
    // Expected:
    double max_rate = 3'125'000'000.0;
    double start_rate = 2'500'000.0;
    // Filled from a carried rate only, and not when a remembered rate takes its place.
    std::optional<double> expect_rate{};
    // Stays 0 unless the job asks for lanes or a carried rate sets them; `streams` is 8 in that
    // case.
    uint64_t session_lanes = 0;
    uint64_t streams = 8;
    const char* lanes_line = "vantoro-lanes: 4 new\n";
    std::optional<std::string> route_line{};
};

TEST(WirePlan, SettingsAndLinesFollowTheJobAndThePath) {
    // Worked numbers: a carried 20 Gbit/s is 2.5e9 bytes per second and the start is three
    // quarters of that, 1.875e9. With a limit of 80 Mbit/s a carried 800 Mbit/s is first cut to
    // 10,000,000 bytes per second, so the start is 7,500,000 and the line reports 80000000. A
    // remembered 1.5e9 bytes per second is exactly 12 Gbit/s and keeps 4 lanes; one byte more
    // gives 12000000008 and 8 lanes.
    const Case cases[] = {
        {.name = "defaults"},
        {.name = "8 bit/s is lifted to 100 kbit/s",
         .max_rate_bps = 8,
         .max_rate = 12'500.0,
         .start_rate = 12'500.0},
        {.name = "a limit below the start rate",
         .max_rate_bps = 8'000'000,
         .max_rate = 1'000'000.0,
         .start_rate = 1'000'000.0},
        {.name = "40 lanes are capped at 16",
         .lanes = 40,
         .session_lanes = 16,
         .streams = 16,
         .lanes_line = "vantoro-lanes: 16 \n"},
        {.name = "forced tcp",
         .transport = "tcp",
         .lanes_line = "vantoro-lanes: 8 tcp\n",
         .route_line = "vantoro-route: tcp\n"},
        {.name = "forced tcp keeps a carried rate's start but not its lanes",
         .transport = "tcp",
         .carried_bps = 20'000'000'000,
         .start_rate = 1.875e9,
         .expect_rate = 2.5e9,
         .lanes_line = "vantoro-lanes: 8 tcp\n",
         .route_line = "vantoro-route: tcp\n"},
        {.name = "forced udp", .transport = "udp", .route_line = "vantoro-route: udp\n"},
        {.name = "UDP in capitals is automatic", .transport = "UDP"},
        {.name = "carried 20 Gbit/s",
         .carried_bps = 20'000'000'000,
         .start_rate = 1.875e9,
         .expect_rate = 2.5e9,
         .session_lanes = 8,
         .streams = 8,
         .lanes_line = "vantoro-lanes: 8 history:20000000000\n"},
        {.name = "carried above the limit is cut to it",
         .max_rate_bps = 80'000'000,
         .carried_bps = 800'000'000,
         .max_rate = 10'000'000.0,
         .start_rate = 7'500'000.0,
         .expect_rate = 10'000'000.0,
         .session_lanes = 4,
         .streams = 4,
         .lanes_line = "vantoro-lanes: 4 history:80000000\n"},
        {.name = "remembered 8 Gbit/s",
         .remembered = 1e9,
         .lanes_line = "vantoro-lanes: 4 history:8000000000\n"},
        {.name = "remembered exactly 12 Gbit/s",
         .remembered = 1.5e9,
         .lanes_line = "vantoro-lanes: 4 history:12000000000\n"},
        {.name = "remembered above 12 Gbit/s",
         .remembered = 1.5e9 + 1,
         .lanes_line = "vantoro-lanes: 8 history:12000000008\n"},
        {.name = "a remembered rate wins over a carried one",
         .carried_bps = 20'000'000'000,
         .remembered = 1e9,
         .lanes_line = "vantoro-lanes: 4 history:8000000000\n"},
        {.name = "asked lanes win over history",
         .lanes = 2,
         .remembered = 1e9,
         .session_lanes = 2,
         .streams = 2,
         .lanes_line = "vantoro-lanes: 2 \n"},
    };
    for (const auto& c : cases) {
        WorkerJob job;
        job.max_rate_bps = c.max_rate_bps;
        job.lanes = c.lanes;
        job.transport = c.transport;
        job.carried_bps = c.carried_bps;
        const WireTryPlan plan = plan_wire_try(job, c.remembered);
        const auto& o = plan.options;
        // The rates are results of floating-point arithmetic, so they are compared with a small
        // tolerance, not bit for bit.
        EXPECT_DOUBLE_EQ(o.max_rate, c.max_rate) << c.name;
        EXPECT_DOUBLE_EQ(o.start_rate, c.start_rate) << c.name;
        EXPECT_EQ(o.expect_rate, c.expect_rate) << c.name;
        EXPECT_EQ(o.lanes, c.session_lanes) << c.name;
        EXPECT_EQ(o.streams, c.streams) << c.name;
        // The text must match to the last character, including the blank that stays before the
        // line break when lanes were asked for and no reason follows.
        EXPECT_EQ(plan.lanes_line, c.lanes_line) << c.name;
        EXPECT_EQ(plan.route_line, c.route_line) << c.name;
        // These settings do not depend on the job, so each row expects the same values.
        EXPECT_EQ(o.min_rate, 0) << c.name;
        EXPECT_EQ(o.mtu, 0u) << c.name;
        EXPECT_EQ(o.gso, 64u) << c.name;
        EXPECT_EQ(o.tcp_cc, "bbr") << c.name;
        // A limit holds downloads too: the receiving side grants no faster.
        EXPECT_EQ(o.receive_limit != nullptr, c.max_rate_bps != 0) << c.name;
        // The pointer is null without a limit, so it must be tested before load(). In the 8 bit/s
        // row the receiving side is held to 12,500 bytes per second, the raised limit and not the
        // one asked for.
        if (o.receive_limit) {
            EXPECT_EQ(o.receive_limit->load(), static_cast<uint64_t>(c.max_rate)) << c.name;
        }
        EXPECT_TRUE(o.verify && o.resume && o.progress && !o.fsync) << c.name;
    }
}

}  // namespace

namespace {

// Only bytes that arrive in a try count as moved: what a continued transfer
// finds in place, in its report or in its first tick, says nothing of
// whether the server answers now.
TEST(WireTries, OnlyBytesThatArriveInATryCountAsMoved) {
    struct Row {
        const char* name;
        uint64_t bytes, resumed;
        // Running totals that include what was already in place, so growth between ticks counts
        // and the first value does not.
        std::vector<uint64_t> ticks;
        bool finished;
        uint64_t moved;
    };
    // A report with new bytes counts its total less what was resumed: 3500 less 3000 gives 500.
    // When the report shows none, growing ticks or a finished item count as 1, a sign that
    // something arrived and not an amount: 3000 to 3100 gives 1, not 100.
    const Row rows[] = {
        {"nothing at all", 0, 0, {}, false, 0},
        {"a fresh try's report", 5000, 0, {}, false, 5000},
        {"a continued try that failed, only what was in place", 3000, 3000, {3000, 3000}, false, 0},
        {"a continued try that moved more", 3500, 3000, {3000}, false, 500},
        {"an empty report whose ticks grew", 0, 0, {3000, 3100}, false, 1},
        {"an empty report whose ticks show only what was in place", 0, 0, {3000, 3000}, false, 0},
        {"an item that finished", 0, 0, {}, true, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        engine::SessionReport report;
        report.bytes = r.bytes;
        report.resumed_bytes = r.resumed;
        // A new watch for each row, because it remembers earlier ticks and a total from another
        // row would spoil the comparison.
        MovedWatch watch;
        for (uint64_t done : r.ticks) watch.progressed(engine::ProgressTick::moving(0, done));
        // Comes after the ticks, as an item's end does in a real try. The 10 passed here does not
        // show up in the expected count of 1.
        if (r.finished) watch.item_finished(10, 0);
        EXPECT_EQ(moved_in_try(report, watch), r.moved);
    }
}

}  // namespace
