/*
 * Checks how LaneWindows turns two running progress totals into a verdict for each window. The
 * first call only records where the routes stand. In the first window with movement HTTPS must
 * beat the wire route outright, and after that it needs only a tenth of what both moved together:
 * 7 of 67 MiB goes on, 6 of 66 stops.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "vantoro/worker/https_route/lane_windows.hpp"

using vantoro::desktop::LaneWindows;
using Verdict = LaneWindows::Verdict;

namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(LaneWindows, VerdictsWindowByWindow) {
    struct Case {
        const char* name;
        // Each route's progress moved in each window after the recording one.
        std::vector<std::pair<uint64_t, uint64_t>> windows;
        std::vector<Verdict> want;
    } cases[] = {
        {"less than the wire route at first", {{40 * MiB, 60 * MiB}}, {Verdict::Stop}},
        {"as much as the wire route at first", {{60 * MiB, 60 * MiB}}, {Verdict::Stop}},
        {"more, then under a tenth",
         {{70 * MiB, 60 * MiB}, {6 * MiB, 60 * MiB}},
         {Verdict::Go, Verdict::Stop}},
        {"more, then a tenth",
         {{70 * MiB, 60 * MiB}, {7 * MiB, 60 * MiB}},
         {Verdict::Go, Verdict::Go}},
        {"neither moved", {{0, 0}, {0, 0}}, {Verdict::Undecided, Verdict::Undecided}},
        {"nothing moved, then HTTPS alone", {{0, 0}, {1, 0}}, {Verdict::Undecided, Verdict::Go}},
        {"the wire alone once HTTPS went on", {{5, 1}, {0, 1}}, {Verdict::Go, Verdict::Stop}},
        // Nine times the HTTPS share no longer fits 64 bits.
        {"huge counts",
         {{UINT64_MAX / 2, UINT64_MAX / 4}, {UINT64_MAX / 8, UINT64_MAX / 4}},
         {Verdict::Go, Verdict::Go}},
    };
    for (const auto& c : cases) {
        LaneWindows windows;
        // Unequal, nonzero starts catch a judge that compares totals: 5 bytes against 1 must win
        // although the wire total is far ahead.
        uint64_t h = 1 * MiB, w = 3 * MiB;  // where the routes stood when recorded
        EXPECT_EQ(windows.judge(h, w), Verdict::Undecided) << c.name;
        std::vector<Verdict> got;
        // judge() takes totals, so each window's movement is added on before the call.
        for (auto [dh, dw] : c.windows) got.push_back(windows.judge(h += dh, w += dw));
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// A fall from 100 to 50 counts as zero, where an unsigned subtraction would wrap to a huge number.
// The second call measures from 50, not 100, and so sees no movement.
TEST(LaneWindows, AWireRouteThatWentBackCountsAsStill) {
    LaneWindows windows;
    windows.judge(0, 100);
    EXPECT_EQ(windows.judge(10, 50), Verdict::Go);  // 10 against nothing
    EXPECT_EQ(windows.judge(10, 50), Verdict::Undecided);
}

}  // namespace
