/*
 * Pins the exact text of the transfer's progress display, from the number formatters up to the
 * closing line. A Captured object builds a StatusLine whose writer stores text instead of printing
 * it, so a test can feed made-up times and counts and compare whole strings. The line keeps state
 * between draws, such as its start and the checking clock, so the order of draws within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "progress/format.hpp"
#include "util/text.hpp"
#include "vantoro/engine/progress/done_line.hpp"
#include "vantoro/engine/progress/status_line.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro::engine;
using vantoro::kSec;

namespace {

// The writer set in make captures this, so a Captured must stay in place and outlive its lines.
struct Captured {
    std::vector<std::string> lines;
    // The default start is one second, so elapsed time in most tests is the draw time minus kSec.
    StatusLine make(std::string_view name, std::optional<uint64_t> total, uint64_t now = kSec) {
        auto l = new_progress_line(true, name, total, now);
        l.writer = [this](std::string_view t) { lines.emplace_back(t); };
        return l;
    }
};

std::string spaces(size_t n) {
    return std::string(n, ' ');
}
}  // namespace

TEST(Format, FiguresAsTheWindowReadsThem) {
    // Plain bytes last up to 1023, and 1536 / 1024 gives 1.5 KiB. GiB and TiB show two decimals
    // instead of one.
    struct Bytes {
        uint64_t in;
        const char* out;
    } bytes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {1048576, "1.0 MiB"},
                 {1073741824, "1.00 GiB"},
                 {1099511627776ull * 5 / 2, "2.50 TiB"}};
    for (auto& c : bytes) EXPECT_EQ(format_bytes(c.in), c.out);

    // Input is bytes per second and output is bits: 124 x 8 = 992. The unit is picked before
    // rounding, so 124'999 x 8 = 999'992 reads 1000 kb/s, not 1.0 Mb/s.
    struct Rate {
        double in;
        const char* out;
    } rates[] = {{0, "0 b/s"},
                 {124, "992 b/s"},
                 {125, "1 kb/s"},
                 {124'999, "1000 kb/s"},
                 {125'000, "1.0 Mb/s"},
                 {125'000'000, "1.00 Gb/s"},
                 {24'750'000, "198.0 Mb/s"}};
    for (auto& c : rates) EXPECT_EQ(format_bits_per_second(c.in), c.out) << c.in;

    // Rounding comes before the split into minutes, so 59.5 carries over to 1:00. Negative,
    // infinite and NaN inputs give dashes.
    struct Eta {
        double in;
        const char* out;
    } etas[] = {{0, "0:00"},
                {65, "1:05"},
                {59.5, "1:00"},
                {3599.4, "59:59"},
                {3600, "1:00:00"},
                {3605, "1:00:05"},
                {-1, "--:--"},
                {std::numeric_limits<double>::infinity(), "--:--"},
                {std::nan(""), "--:--"}};
    for (auto& c : etas) EXPECT_EQ(format_eta(c.in), c.out) << c.in;
}

TEST(StatusLine, NamesAreCutByCharacters) {
    EXPECT_EQ(shown_name(std::string(24, 'a')), std::string(24, 'a'));
    // The limit of 24 characters includes the ellipsis, which leaves room for 23 letters.
    EXPECT_EQ(shown_name(std::string(25, 'a')), std::string(23, 'a') + "\u2026");
    // Each of these letters is two bytes in UTF-8, so 24 of them fill 48 bytes and still pass
    // uncut. The 46 bytes kept below are 23 whole letters.
    std::string umlauts;
    for (int i = 0; i < 24; ++i) umlauts += "\u00e4";
    EXPECT_EQ(shown_name(umlauts), umlauts);
    EXPECT_EQ(shown_name(umlauts + "x"), umlauts.substr(0, 46) + "\u2026");
}

TEST(StatusLine, ExactLayoutWithRateEstimateAndPace) {
    Captured c;
    auto line = c.make("file.bin", 1'000'000);
    // Half is done one second after the start, so the rest is put at 0:01. The round trip of
    // 12'300'000 ns reads 12 ms, and 1 lost of 200 is 0.5%. A pace of 0 leaves the pace part out.
    draw_progress_line(line, 2 * kSec, 500'000, 0, 12'300'000, 1, 200, "");
    // 250'000 more bytes in one second make 2.0 Mb/s; the pace of 1'000'000 bytes per second reads
    // 8.0 Mb/s.
    draw_progress_line(line, 3 * kSec, 750'000, 1'000'000, 12'300'000, 1, 200, "");
    ASSERT_EQ(c.lines.size(), 2u);
    // The carriage return erases nothing, so the trailing blanks wipe what a longer earlier text
    // left behind.
    EXPECT_EQ(c.lines[0], "\rfile.bin" + spaces(16) +
                              "  50%  488.3 KiB        0 b/s  rtt   12 ms  loss  0.5%  0:01" +
                              spaces(10));
    EXPECT_EQ(c.lines[1],
              "\rfile.bin" + spaces(16) +
                  "  75%  732.4 KiB     2.0 Mb/s  rtt   12 ms  loss  0.5%  0:01  (pace 8.0 Mb/s)" +
                  spaces(10));
    EXPECT_TRUE(line.drawn);
}

TEST(StatusLine, UnknownOrEmptyTotalShowsNoPercent) {
    for (std::optional<uint64_t> total : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
        Captured c;
        auto line = c.make("x", total);
        // Six blanks stand in for the percent, which keeps the later columns aligned. With nothing
        // to estimate from, the time is the 2 s elapsed since the start, and 0 lost of 0 reads
        // 0.0%.
        draw_progress_line(line, 3 * kSec, 10, 0, 0, 0, 0, "(closing)");
        ASSERT_EQ(c.lines.size(), 1u);
        EXPECT_EQ(c.lines[0],
                  "\rx" + spaces(23) + "      " +
                      "      10 B        0 b/s  rtt    0 ms  loss  0.0%  0:02  (closing)" +
                      spaces(10));
    }
}

TEST(StatusLine, ThrottledUnlessThePhaseChanges) {
    Captured c;
    auto line = c.make("a", 100);
    draw_progress_line(line, 2 * kSec, 1, 0, 0, 0, 0, "");
    // Half a second after the last draw with the same phase nothing is written; the same moment
    // with a new phase is.
    draw_progress_line(line, 2 * kSec + kSec / 2, 2, 0, 0, 0, 0, "");
    EXPECT_EQ(c.lines.size(), 1u);
    draw_progress_line(line, 2 * kSec + kSec / 2, 2, 0, 0, 0, 0, "(closing)");
    EXPECT_EQ(c.lines.size(), 2u);
    StatusLine hidden = new_progress_line(false, "a", 100, 0);
    hidden.writer = [&](std::string_view t) { c.lines.emplace_back(t); };
    draw_progress_line(hidden, 5 * kSec, 1, 0, 0, 0, 0, "");
    EXPECT_EQ(c.lines.size(), 2u);
    EXPECT_FALSE(hidden.drawn);
}

TEST(StatusLine, CheckPhaseEstimatesFromTheSecondPercent) {
    Captured c;
    auto line = c.make("a", 100, 0);
    // Cuts out the time between the loss figure's percent sign and the phase. Searching backwards
    // from the phase skips the progress percent at the front.
    auto time_of = [](const std::string& l) {
        auto end = l.rfind("  (");
        auto start = l.rfind("%  ", end) + 3;
        return l.substr(start, end - start);
    };
    // The time counts from the first draw of the checking phase at 5 s, not from the line's start
    // at 0.
    draw_progress_line(line, 5 * kSec, 100, 0, 0, 0, 0, "(checking the file)");
    EXPECT_EQ(time_of(c.lines.back()), "0:00");
    draw_progress_line(line, 8 * kSec, 100, 0, 0, 0, 0, "(checking the file 40%)");
    EXPECT_EQ(time_of(c.lines.back()), "0:03");  // the first percent only starts the clock
    // 20 points took the 10 s since the first percent, so the 40 points left need 20 s.
    draw_progress_line(line, 18 * kSec, 100, 0, 0, 0, 0, "(checking the file 60%)");
    EXPECT_EQ(time_of(c.lines.back()), "0:20");
    draw_progress_line(line, 20 * kSec, 100, 0, 0, 0, 0, "(checking the file x%)");
    EXPECT_EQ(time_of(c.lines.back()), "0:15");  // unreadable: time spent checking
    draw_progress_line(line, 21 * kSec, 100, 0, 0, 0, 0, "(receiver checking the file +70%)");
    EXPECT_EQ(time_of(c.lines.back()), "0:13");  // 30 points left x 13 s / 30 points
}

TEST(DoneLine, ClosesTheStatusLine) {
    Captured c;
    auto line = c.make(std::string(24, 'n'), 3 * 1048576, kSec);
    line.drawn = true;
    // 3 MiB in 2 s is 3'145'728 x 8 / 2 = 12'582'912 bits per second, shown as 12.6 Mb/s.
    print_done_line_at(line, 3 * 1048576, 3 * kSec);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "\r" + std::string(24, 'n') + " 100% " + "   3.0 MiB" + "  " +
                              "  12.6 Mb/s" + "  in 0:02" + spaces(50) + "\n");
    EXPECT_FALSE(line.drawn);

    // No bytes in no time must give a rate of 0, not a division by zero.
    auto instant = c.make("x", 0, kSec);
    print_done_line_at(instant, 0, kSec);
    EXPECT_EQ(c.lines[1], "\rx" + spaces(23) + " 100% " + "       0 B" + "  " + "      0 b/s" +
                              "  in 0:00" + spaces(50) + "\n");

    StatusLine hidden = new_progress_line(false, "x", 1, 0);
    hidden.writer = [&](std::string_view t) { c.lines.emplace_back(t); };
    print_done_line_at(hidden, 1, kSec);
    EXPECT_EQ(c.lines.size(), 2u);
}

TEST(Text, OwnedCopyWithoutSpareRoom) {
    // The text is too long for the string's inline buffer, so the capacity shows what was really
    // allocated.
    std::string s = string_from_str("a fairly long text beyond the small buffer");
    EXPECT_EQ(s, "a fairly long text beyond the small buffer");
    EXPECT_EQ(s.capacity(), s.size());
}
