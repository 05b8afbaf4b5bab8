// The retry decision on a fake clock: which failures end a transfer, the
// pauses and notes between tries, and the final error's words.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vantoro/engine/retry/retry.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/engine/util/local_refusal.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {
namespace {

// Stands in for time, sleep, randomness and output. A sleep is recorded and moves now forward, so
// pauses cost no real time yet still count towards the limits on a run. The lambdas capture this,
// so the clock must outlive the RetryRun that holds them and must not move.
struct FakeClock {
    uint64_t now = 1000 * kSec;
    // Zero leaves each pause at its full length; larger values shorten it.
    uint16_t random = 0;
    std::vector<std::string> notes;
    std::vector<uint64_t> sleeps;

    RetrySeams seams() {
        RetrySeams s;
        s.now_ns = [this] { return now; };
        s.sleep_ns = [this](uint64_t ns) {
            sleeps.push_back(ns);
            now += ns;
        };
        s.random_u16 = [this] { return random; };
        s.note = [this](std::string_view line) { notes.emplace_back(line); };
        return s;
    }
};

Error timed_out() {
    return mark_server_not_reached(Error("no answer within 10 s").context("hello to 127.0.0.1:9"));
}

using Kind = RetryRun::Decision::Kind;

TEST(RetryRules, ASilentServerIsNotTriedAgainUnlessTheJobContinues) {
    FakeClock clock;
    // The first argument says whether the job continues earlier work. Here it does not and no
    // bytes moved, so a single silence is final and no note is written.
    RetryRun run(false, clock.seams());
    auto d = run.after_try(std::unexpected(timed_out()), 0);
    ASSERT_EQ(d.kind, Kind::Failed);
    EXPECT_EQ(d.error->to_string(),
              "the server did not answer; ask for a new one: hello to 127.0.0.1:9: no answer "
              "within 10 s");
    EXPECT_TRUE(run.no_answer(*d.error));
    EXPECT_TRUE(clock.notes.empty());

    FakeClock later;
    RetryRun continuing(true, later.seams());
    // Only 20 s have passed since the run began, which is still inside the grace a continuing job
    // gets.
    later.now += 20 * kSec;
    d = continuing.after_try(std::unexpected(timed_out()), 0);
    EXPECT_EQ(d.kind, Kind::Again);
    ASSERT_EQ(later.notes.size(), 1u);
    EXPECT_EQ(later.notes[0],
              "vantoro: try 1 stopped (hello to 127.0.0.1:9: no answer within 10 s); starting "
              "again in 1 s, keeping what is already there\n");
    EXPECT_EQ(continuing.try_number(), 2u);
    // Past the grace the same silence ends the transfer.
    later.now += 90 * kSec;
    // The run is now 20 + 1 + 90 = 111 s old, the 1 s being the pause the fake sleep added.
    d = continuing.after_try(std::unexpected(timed_out()), 0);
    ASSERT_EQ(d.kind, Kind::Failed);
    EXPECT_TRUE(d.error->to_string().starts_with(kNoAnswerMessage));
}

// Each case runs one failure through after_try, if needed after an earlier try that moved bytes.
// It checks whether the failure is retried, what is noted, and whether the last error counts as a
// silent server.
TEST(RetryRules, FailuresEndOrRepeatByTheirKind) {
    struct Case {
        const char* name;
        Error error;
        uint64_t bytes_before;  // moved by an earlier try that failed too
        bool again;             // the second failure is retried
        bool no_answer_at_end;
    };
    // An error can be final by its system code, by a phrase in its text whatever the case of its
    // letters, or by the local refusal mark. A peer's error proves the other side answered, so it
    // is retried even though nothing moved.
    const Case cases[] = {
        {"moved earlier, silent now", timed_out(), 4096, true, false},
        {"permission denied in capitals", Error("cannot open /x: PERMISSION Denied"), 0, false,
         false},
        {"full disk by its code", Error::os(ENOSPC).context("cannot write /x"), 0, false, false},
        {"full quota by its code", Error::os(EDQUOT).context("cannot write /x"), 0, false, false},
        {"refused by the system", Error::os(EPERM).context("cannot create /x"), 0, false, false},
        {"quota phrase", Error("receiver: your quota is full"), 0, false, false},
        {"a peer link", Error::peer("busy").context("the server stopped"), 0, true, false},
        // What this side refused ends at once in its own words, also when
        // something moved before.
        {"refused here", mark_local_refusal(Error::os(EEXIST).context("cannot create /x")), 0,
         false, false},
        {"refused here after moving", mark_local_refusal(Error("x is a symlink")), 4096, false,
         false},
        {"one file for a folder",
         Error("the server sent one file where a set of files was expected"), 0, false, false},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        RetryRun run(false, clock.seams());
        // Moved bytes are remembered by the run, so the next failure is judged as one after
        // progress although it reports 0 itself.
        if (c.bytes_before) {
            ASSERT_EQ(run.after_try(std::unexpected(Error("reset")), c.bytes_before).kind,
                      Kind::Again)
                << c.name;
            // Drops the note of the setup failure so that the count below covers the tested
            // failure alone.
            clock.notes.clear();
        }
        auto d = run.after_try(std::unexpected(c.error), 0);
        EXPECT_EQ(d.kind == Kind::Again, c.again) << c.name;
        EXPECT_EQ(clock.notes.size(), c.again ? 1u : 0u) << c.name;
        if (c.again) {
            // The note quotes the error in full; the loop after it then uses up the remaining
            // tries, so that d ends as Failed and holds an error for the last check.
            EXPECT_NE(clock.notes[0].find("(" + c.error.to_string() + ")"), std::string::npos)
                << c.name;
            while (d.kind == Kind::Again) d = run.after_try(std::unexpected(c.error), 0);
        } else {
            // A final failure keeps its own words, with no prefix about giving up or about the
            // server.
            EXPECT_EQ(d.error->to_string(), c.error.to_string()) << c.name;
        }
        EXPECT_EQ(run.no_answer(*d.error), c.no_answer_at_end) << c.name;
    }
}

// The server was reached, then went silent before anything moved: that
// ends at once as a silence, not after ten tries, and like a server never
// reached it tells the worker to look at the server another way: an error
// that says the server did not answer always comes with the flag.
TEST(RetryRules, ASilenceAfterTheSessionBeganEndsAtOnce) {
    struct Case {
        const char* name;
        Error error;
        bool no_answer;
    };
    // The file error here has no local refusal mark, so with nothing moved it is treated as a
    // silence, unlike the marked one in the test above.
    const Case cases[] = {
        {"no data in time", Error("no packets from the sender for 30 s"), true},
        {"a local failure during the session", Error::os(EEXIST).context("cannot create /x"), true},
        {"never reached", timed_out(), true},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        RetryRun run(false, clock.seams());
        auto d = run.after_try(std::unexpected(c.error), 0);
        ASSERT_EQ(d.kind, Kind::Failed) << c.name;
        EXPECT_EQ(d.error->to_string(), std::string(kNoAnswerMessage) + ": " + c.error.to_string())
            << c.name;
        EXPECT_TRUE(clock.notes.empty()) << c.name;
        EXPECT_EQ(run.no_answer(*d.error), c.no_answer) << c.name;
    }
}

// The first failure reports one moved byte and the later ones none, which shows that a single byte
// is enough to keep the run trying.
TEST(RetryRules, TenTriesWithDoublingPausesThenGiveUp) {
    FakeClock clock;
    RetryRun run(false, clock.seams());
    const Error local = Error::os(EEXIST).context("cannot create /dest");
    // Something moved once: from then on a failure is tried again.
    RetryRun::Decision d = run.after_try(std::unexpected(local), 1);
    while (d.kind == Kind::Again) d = run.after_try(std::unexpected(local), 0);
    ASSERT_EQ(d.kind, Kind::Failed);
    EXPECT_EQ(d.error->to_string(), "gave up after 10 tries: " + local.to_string());
    EXPECT_FALSE(run.no_answer(*d.error));
    // Ten tries have nine pauses between them, as the tenth failure ends the run without one. The
    // seventh would be 64 s and is held at 60. Together they take 243 s, so the try limit is
    // reached well before the hour.
    const std::vector<uint64_t> base{1, 2, 4, 8, 16, 32, 60, 60, 60};
    ASSERT_EQ(clock.sleeps.size(), base.size());
    for (size_t i = 0; i < base.size(); ++i) {
        EXPECT_EQ(clock.sleeps[i], base[i] * kSec) << i;
        EXPECT_NE(clock.notes[i].find("starting again in " + std::to_string(base[i]) + " s"),
                  std::string::npos)
            << clock.notes[i];
    }
}

TEST(RetryRules, PausesAreShortenedAtRandomAndShownInWholeSeconds) {
    // The largest random value takes a quarter off: 1 s becomes 0.75 and the 4 s of try 3 become
    // 3. Doubling stops at 60 s, and a try number as high as 40 must not overflow it.
    EXPECT_DOUBLE_EQ(retry_pause_seconds(1, 65535), 0.75);
    EXPECT_DOUBLE_EQ(retry_pause_seconds(3, 65535), 3.0);
    EXPECT_DOUBLE_EQ(retry_pause_seconds(9, 0), 60.0);
    EXPECT_DOUBLE_EQ(retry_pause_seconds(40, 0), 60.0);
    struct Case {
        uint32_t failed_try;
        uint16_t random;
        const char* shown;
    };
    // The note rounds to whole seconds: 0.75 s reads 1 and 1.5 s reads 2, so a short pause is not
    // announced as 0 s.
    const Case cases[] = {{1, 65535, "1"}, {2, 52428, "2"}, {2, 65535, "2"}, {3, 65535, "3"}};
    for (const auto& c : cases) {
        FakeClock clock;
        clock.random = c.random;
        RetryRun run(false, clock.seams());
        const Error e = Error::peer("busy").context("receiver");
        // Fails the earlier tries first, so that the call checked below is the failure of try
        // failed_try. The peer error keeps the run going with no bytes moved.
        for (uint32_t n = 1; n < c.failed_try; ++n) run.after_try(std::unexpected(e), 0);
        clock.notes.clear();
        ASSERT_EQ(run.after_try(std::unexpected(e), 0).kind, Kind::Again);
        EXPECT_NE(clock.notes.at(0).find(std::string("starting again in ") + c.shown + " s"),
                  std::string::npos)
            << clock.notes[0];
    }
}

TEST(RetryRules, APauseThatWouldPassTheHourGivesUp) {
    FakeClock clock;
    RetryRun run(false, clock.seams());
    const Error e = Error::peer("busy").context("receiver");
    // Six failures bring pauses of 1, 2, 4, 8, 16 and 32 s, so the clock is set to an absolute
    // time afterwards instead of being added to.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(run.after_try(std::unexpected(e), 0).kind, Kind::Again);
    // Try 7 fails 59 min 30 s after the start; its pause would be 60 s.
    clock.now = 1000 * kSec + (59 * 60 + 30) * kSec;
    clock.notes.clear();
    // 3570 s plus a 60 s pause is 3630 s, past the 3600 allowed. The check comes before the pause,
    // so nothing is announced.
    auto d = run.after_try(std::unexpected(e), 0);
    ASSERT_EQ(d.kind, Kind::Failed);
    EXPECT_EQ(d.error->to_string(), "gave up after 60 minutes of trying: receiver: busy");
    EXPECT_TRUE(clock.notes.empty());
}

TEST(RetryRules, SuccessEndsAtOnce) {
    FakeClock clock;
    RetryRun run(false, clock.seams());
    // An empty result means success, and the decision is Done whatever the byte count.
    EXPECT_EQ(run.after_try({}, 10).kind, Kind::Done);
}

}  // namespace
}  // namespace vantoro::engine
