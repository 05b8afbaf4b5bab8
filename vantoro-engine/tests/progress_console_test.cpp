/*
 * Checks that the console subscriber turns progress events into the text a directly drawn status
 * line would give. Both are fed the same ticks, each writes into its own list, and the lists must
 * match. The wording of the phases is pinned separately, since both sides take it from the same
 * function and a comparison alone would not notice a change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress/console.hpp"
#include "vantoro/engine/progress/done_line.hpp"
#include "vantoro/engine/progress/status_line.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro::engine;
using vantoro::kSec;

TEST(ConsoleProgress, PhaseTextsAsTheLineShowsThem) {
    struct Case {
        ProgressPhase phase;
        std::optional<uint64_t> percent;
        const char* text;
    } cases[] = {
        {ProgressPhase::Moving, std::nullopt, ""},
        {ProgressPhase::ReceiverWriting, std::nullopt, "(receiver writing to disk)"},
        {ProgressPhase::ReceiverChecking, std::nullopt, "(receiver checking the file)"},
        {ProgressPhase::ReceiverChecking, 42, "(receiver checking the file 42%)"},
        {ProgressPhase::Checking, std::nullopt, "(checking the file)"},
        {ProgressPhase::Checking, 0, "(checking the file 0%)"},
        {ProgressPhase::AwaitingConfirm, std::nullopt, "(waiting for the sender to confirm)"},
        {ProgressPhase::Closing, std::nullopt, "(closing)"},
    };
    // A percent of 0 is still shown, so an absent percent and a zero one must stay distinct.
    for (const auto& c : cases) {
        ProgressTick tick;
        tick.phase = c.phase;
        tick.check_percent = c.percent;
        EXPECT_EQ(phase_text(tick), c.text);
    }
}

// The subscriber prints exactly what the status line, drawn with the phase
// texts, prints: the same lines, throttling and estimates.
TEST(ConsoleProgress, PrintsTheStatusLineItsDoneLineAndNotes) {
    std::vector<std::string> got, want;
    ConsoleProgress console([&](std::string_view t) { got.emplace_back(t); });
    // Name, size and start time must equal those passed to item_started, or the two sides would
    // differ in their estimates.
    StatusLine line = new_progress_line(true, "photos-2024-archive.tar.zst", 1000, kSec);
    line.writer = [&](std::string_view t) { want.emplace_back(t); };

    console.progressed(ProgressTick::moving(kSec, 1));  // before the item: nothing
    console.item_started("photos-2024-archive.tar.zst", 1000, kSec);
    auto tick = [](uint64_t now, uint64_t done, ProgressPhase phase = ProgressPhase::Moving,
                   std::optional<uint64_t> percent = std::nullopt) {
        ProgressTick t = ProgressTick::moving(now, done);
        t.phase = phase;
        t.check_percent = percent;
        return t;
    };
    ProgressTick paced = tick(2 * kSec, 300);
    paced.pace = 5e6;
    paced.srtt_ns = 12'000'000;
    paced.lost = 1;
    paced.sent = 50;
    // The second tick comes one nanosecond after the first and prints nothing; the other four are
    // a second or more apart.
    const ProgressTick ticks[] = {
        paced,
        tick(2 * kSec + 1, 310),  // throttled: same phase within a second
        tick(3 * kSec, 900, ProgressPhase::ReceiverWriting),
        tick(4 * kSec, 1000, ProgressPhase::ReceiverChecking, 40),
        tick(6 * kSec, 1000, ProgressPhase::ReceiverChecking, 80),
    };
    for (const auto& t : ticks) {
        console.progressed(t);
        draw_progress_line(line, t.now, t.done, t.pace, t.srtt_ns, t.lost, t.sent, phase_text(t));
    }
    console.item_finished(1000, 7 * kSec);
    print_done_line_at(line, 1000, 7 * kSec);
    EXPECT_EQ(got, want);
    // Four status lines plus the done line. The count also guards against both lists being empty
    // and therefore equal.
    EXPECT_EQ(got.size(), 5u);

    console.noted("connected over Vantoro (UDP) on 4 lanes");
    // A note gets its prefix and line end from the subscriber, so callers pass bare text.
    EXPECT_EQ(got.back(), "vantoro: connected over Vantoro (UDP) on 4 lanes\n");
}
