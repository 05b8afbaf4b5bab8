// Every line kind written by its real writer and read back by the reader the
// window uses, so the two ends of the format cannot drift apart.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/util/white_space.hpp"

using namespace vantoro::engine;

namespace {

// The largest 64-bit count, to show that the reader takes every digit the writer can produce.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A written line as the window reads it: one line, white space trimmed.
std::string_view as_read(const std::string& written) {
    EXPECT_TRUE(written.ends_with('\n')) << written;
    // The first line break must also be the last character, so a writer that emits two lines fails
    // here.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    // The result points into the written string, which must outlive it. Trimming also removes the
    // space that a lanes line with an empty reason ends in, so the reader has to manage without
    // it.
    return vantoro::trim_white_space(written);
}

TEST(LineFormat, WorkerLinesReadBackAsWritten) {
    struct Case {
        std::string written;
        const char* exact;  // the bytes, where they are pinned
        std::optional<RouteLine> route;
        std::optional<StepLine> step;
        std::optional<uint64_t> reused;
        std::optional<LanesLine> lanes;
        std::optional<std::string> note;
    };
    // Each row fills exactly one of the five optional results; the empty ones state that those
    // readers must refuse the line. A null exact text leaves the bytes open and checks only the
    // way back. Some words are split up when read: "https+check" becomes route https with checking
    // set, and "udp+https 3" becomes route udp with 3 beside it.
    const Case cases[] = {
        {lanes_line(4, ""), "vantoro-lanes: 4 \n", {}, {}, {}, LanesLine{4, ""}, {}},
        {lanes_line(8, "tcp"), "vantoro-lanes: 8 tcp\n", {}, {}, {}, LanesLine{8, "tcp"}, {}},
        {lanes_line(16, "history:20000000000"),
         nullptr,
         {},
         {},
         {},
         LanesLine{16, "history:20000000000"},
         {}},
        {lanes_line(0, "https"), nullptr, {}, {}, {}, LanesLine{0, "https"}, {}},
        {route_line("udp"), "vantoro-route: udp\n", RouteLine{"udp", false, 0}, {}, {}, {}, {}},
        {route_line("tcp"), nullptr, RouteLine{"tcp", false, 0}, {}, {}, {}, {}},
        {route_line("https", true),
         "vantoro-route: https+check\n",
         RouteLine{"https", true, 0},
         {},
         {},
         {},
         {}},
        {beside_route_line(3),
         "vantoro-route: udp+https 3\n",
         RouteLine{"udp", false, 3},
         {},
         {},
         {},
         {}},
        {beside_route_line(255), nullptr, RouteLine{"udp", false, 255}, {}, {}, {}, {}},
        {step_line(StepKind::Server, 0, 0),
         "vantoro-step: server 0 0\n",
         {},
         StepLine{false, "server", 0, 0},
         {},
         {},
         {}},
        {step_line(StepKind::Compare, 16777216, 16777216),
         nullptr,
         {},
         StepLine{false, "compare", 16777216, 16777216},
         {},
         {},
         {}},
        {step_line(StepKind::Reuse, kMax, kMax),
         nullptr,
         {},
         StepLine{false, "reuse", kMax, kMax},
         {},
         {},
         {}},
        {closing_step_line(), "vantoro-step: none\n", {}, StepLine{true, "", 0, 0}, {}, {}, {}},
        {reused_line(1), "vantoro-reused: 1\n", {}, {}, 1, {}, {}},
        {reused_line(kMax), nullptr, {}, {}, kMax, {}, {}},
        {note_line("looking up 127.0.0.1"),
         "vantoro: looking up 127.0.0.1\n",
         {},
         {},
         {},
         {},
         "looking up 127.0.0.1"},
        {note_line("über (UDP) – ok"), nullptr, {}, {}, {}, {}, "über (UDP) – ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        if (c.exact) {
            EXPECT_EQ(c.written, c.exact);
        }
        const std::string_view line = as_read(c.written);
        // Each line reads as its own kind and as no other.
        auto route = read_route_line(line);
        // Presence is asserted before the fields are compared, because the expected value is
        // dereferenced too.
        ASSERT_EQ(route.has_value(), c.route.has_value());
        if (route) {
            EXPECT_EQ(route->route, c.route->route);
            EXPECT_EQ(route->checking, c.route->checking);
            EXPECT_EQ(route->https_beside, c.route->https_beside);
        }
        auto step = read_step_line(line);
        ASSERT_EQ(step.has_value(), c.step.has_value());
        if (step) {
            EXPECT_EQ(step->closing, c.step->closing);
            EXPECT_EQ(step->kind, c.step->kind);
            EXPECT_EQ(step->done, c.step->done);
            EXPECT_EQ(step->total, c.step->total);
        }
        // Comparing the optionals covers both cases at once: the right count, or no count for a
        // line of another kind.
        EXPECT_EQ(read_reused_line(line), c.reused);
        auto lanes = read_lanes_line(line);
        ASSERT_EQ(lanes.has_value(), c.lanes.has_value());
        if (lanes) {
            EXPECT_EQ(lanes->lanes, c.lanes->lanes);
            EXPECT_EQ(lanes->reason, c.lanes->reason);
        }
        // The note prefix "vantoro:" must not match "vantoro-lanes:" and its relatives, or every
        // worker line would also be shown as a note.
        EXPECT_EQ(read_note_line(line), c.note);
        EXPECT_FALSE(read_status_record(c.written));
    }
    // Counts beyond what the window keeps (a byte) are not read.
    EXPECT_FALSE(read_lanes_line(as_read(lanes_line(256, ""))));
    // 255 was read back above; 256 must be refused and not wrapped to 0, as a plain cast to a byte
    // would do.
    EXPECT_FALSE(read_route_line(as_read(beside_route_line(256))));
}

// The session's notes name the route that carries the job; the window reads
// that from the note's text.
TEST(LineFormat, ConnectedNotesNameTheirRoute) {
    const std::string udp =
        std::string(kConnectedOver) + std::string(kUdpRouteName) + " on 4 lanes";
    const std::string tcp = std::string(kConnectedOver) + std::string(kTcpRouteName);
    // The route is recognised from the bare note text, with the prefix already taken off, and
    // words after the route name, such as the lane count, don't matter.
    EXPECT_EQ(connected_route(*read_note_line(as_read(note_line(udp)))), "udp");
    EXPECT_EQ(connected_route(*read_note_line(as_read(note_line(tcp)))), "tcp");
    // Near misses: an attempt that is not yet a connection, a route without a name constant here,
    // a different opening, and a missing or empty name.
    for (std::string_view other :
         {"connecting to 127.0.0.1:4000 over Vantoro (UDP)", "connected over HTTPS",
          "Switched to Vantoro (UDP)", "connected over Vantoro", ""})
        EXPECT_FALSE(connected_route(other)) << other;
}

// The tolerance of a figure printed with its unit's precision.
double size_step(uint64_t bytes) {
    // Counts below 1024 are printed in whole bytes and must come back exactly.
    if (bytes < 1024) return 0;
    // One decimal is off by at most 0.05 of a unit. The figure is at least one unit, so a
    // twentieth of it always covers that: 1024 bytes allow 51.2. Two decimals are off by 0.005,
    // hence the 200 below.
    if (bytes < (1ull << 30)) return static_cast<double>(bytes) / 20;  // one decimal
    return static_cast<double>(bytes) / 200;                           // two decimals
}
// Takes bits per second, not bytes. Half the last printed digit is allowed: 0.5 bit or 500 bits
// for whole numbers, 0.05 Mbit for one decimal and 0.005 Gbit for two.
double rate_step(double bits) {
    if (bits < 1e6) return bits < 1e3 ? 0.5 : 500;
    return bits < 1e9 ? 5e4 : 5e6;
}

TEST(LineFormat, StatusAndDoneLinesReadBackAcrossNamesAndUnits) {
    // The reader cannot simply search for words such as "in" or "rtt", since a file name may
    // contain them. It also has to find the end of the name column where characters take several
    // bytes.
    const std::string names[] = {
        "",
        "a",
        std::string(kNameColumn, 'n'),      // fills the column
        std::string(kNameColumn + 1, 'n'),  // cut
        "ÄÖÜ-日本語.bin",                   // characters, not bytes
        "日本語 in  rtt  loss 5%.bin",      // the line's own words fill the column
        "ÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜÄÖÜ",   // cut by characters
        "  rtt   in  ",                     // the marks alone
    };
    // Pairs on either side of each unit change, where rounding can carry a figure up to 1024 of
    // the smaller unit.
    const uint64_t sizes[] = {0,          1023,
                              1024,       (1ull << 20) - 1,
                              1ull << 20, (1ull << 30) - 1,
                              1ull << 30, (1ull << 40) * 5 / 2,
                              kMax};
    // Bytes per second, chosen around the changes of unit in bits: 124 gives 992 bits and 125
    // gives 1000.
    const double rates[] = {0, 124, 125, 124'999, 125'000, 124'999'999, 125'000'000, 1e12};
    // Every size except 0 exceeds the total of 1000, so a done count past the total must still be
    // readable, as must a total of 0.
    const std::optional<uint64_t> totals[] = {std::nullopt, 0, 1000};

    for (const auto& name : names) {
        // Both writers receive the name already cut to the column, so cutting it is the caller's
        // task.
        const std::string shown = shown_name(name);
        for (uint64_t bytes : sizes) {
            for (double rate : rates) {
                for (const auto& total : totals) {
                    StatusFields fields;
                    fields.name = shown;
                    fields.done = bytes;
                    fields.total = total;
                    fields.rate = rate;
                    fields.srtt_ns = 12'000'000;
                    fields.lost = 1;
                    fields.sent = 3;
                    fields.time_text = "1:05";
                    const std::string line = status_line_text(fields);
                    SCOPED_TRACE(line);
                    auto read = read_status_record(line);
                    ASSERT_TRUE(read);
                    EXPECT_FALSE(read->completion);
                    EXPECT_EQ(read->kind, StatusRecord::Kind::Moving);
                    EXPECT_NEAR(static_cast<double>(read->bytes), static_cast<double>(bytes),
                                size_step(bytes));
                    EXPECT_NEAR(read->rate_bps, rate * 8, rate_step(rate * 8));
                }
            }
            // 3723 seconds is 1 hour, 2 minutes and 3 seconds, so all three parts of the time must
            // be read. The done line has no rate or total and is checked once per size.
            const std::string done = done_line_text(shown, bytes, 3723);
            SCOPED_TRACE(done);
            EXPECT_TRUE(done.ends_with('\n'));
            auto read = read_status_record(done);
            ASSERT_TRUE(read);
            EXPECT_TRUE(read->completion);
            EXPECT_EQ(read->elapsed_secs, 3723u);
            EXPECT_NEAR(static_cast<double>(read->bytes), static_cast<double>(bytes),
                        size_step(bytes));
        }
    }
    // The column is characters: a long name keeps 23 and an ellipsis.
    EXPECT_EQ(shown_name(names[3]), std::string(kNameColumn - 1, 'n') + "\u2026");
    // A name exactly as wide as the column is not cut; the ellipsis starts with one character
    // more.
    EXPECT_EQ(shown_name(names[2]), names[2]);
}

TEST(LineFormat, PhaseTextsReadAsTheirKind) {
    using Kind = StatusRecord::Kind;
    struct Case {
        ProgressPhase phase;
        std::optional<uint64_t> check_percent;
        double pace;
        Kind kind;
        std::optional<uint8_t> percent;
    };
    // Several phases share a kind: both checks read as Verifying, and waiting for the confirmation
    // reads as Closing. A percent of 101 is dropped, but the line keeps its kind.
    const Case cases[] = {
        {ProgressPhase::Moving, {}, 0, Kind::Moving, {}},
        {ProgressPhase::Moving, {}, 1e6, Kind::Moving, {}},  // "(pace …)" is no phase
        {ProgressPhase::ReceiverWriting, {}, 0, Kind::Writing, {}},
        {ProgressPhase::ReceiverChecking, 0, 0, Kind::Verifying, 0},
        {ProgressPhase::ReceiverChecking, 100, 0, Kind::Verifying, 100},
        {ProgressPhase::Checking, 45, 0, Kind::Verifying, 45},
        {ProgressPhase::Checking, {}, 0, Kind::Verifying, {}},
        {ProgressPhase::Checking, 101, 0, Kind::Verifying, {}},  // past the end: no percent
        {ProgressPhase::AwaitingConfirm, {}, 0, Kind::Closing, {}},
        {ProgressPhase::Closing, {}, 0, Kind::Closing, {}},
    };
    for (const auto& c : cases) {
        ProgressTick tick = ProgressTick::moving(0, 0);
        tick.phase = c.phase;
        tick.check_percent = c.check_percent;
        const std::string phase = phase_text(tick);
        StatusFields fields;
        fields.name = "film.mkv";
        fields.done = 900;
        fields.total = 1000;
        fields.rate = 625'000;
        fields.time_text = "0:05";
        fields.phase_text = phase;
        fields.pace = c.pace;
        const std::string line = status_line_text(fields);
        SCOPED_TRACE(line);
        auto read = read_status_record(line);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->percent, c.percent);
        // These figures compare exactly because printing loses nothing: 900 stays below 1024, and
        // 625'000 * 8 is an even 5 Mbit/s.
        EXPECT_EQ(read->bytes, 900u);
        EXPECT_EQ(read->rate_bps, 5e6);
    }
}

}  // namespace
