#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/records/settings.hpp"
#include "vantoro/desktop/run/progress_lines.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;

// A status line as the engine draws it for `done` bytes of the fixture's
// 1000 at `bits_per_second`, with its phase text.
std::string status_line(std::string_view name, uint64_t done, double bits_per_second,
                        std::string_view phase = "") {
    const std::string shown = engine::shown_name(name);
    engine::StatusFields fields;
    fields.name = shown;
    fields.done = done;
    fields.total = 1000;
    fields.rate = bits_per_second / 8;
    fields.srtt_ns = 12'000'000;
    fields.time_text = "0:05";
    fields.phase_text = phase;
    return engine::status_line_text(fields);
}

// The phase text of a status line in `phase`.
std::string phase_text(engine::ProgressPhase phase, std::optional<uint64_t> percent = {}) {
    engine::ProgressTick tick = engine::ProgressTick::moving(0, 0);
    tick.phase = phase;
    tick.check_percent = percent;
    return engine::phase_text(tick);
}

struct Fixture {
    std::shared_ptr<AppState> state = load_state(Store{}, "/bin/true", "/dl", {});
    ProgressReader reader{*state, 1, {}, {}};

    explicit Fixture(JobState s = JobState::Running) {
        auto lock = state->lock();
        Job job = make_job(1, s);
        job.ticket.size = 1000;
        lock->jobs.emplace_back(std::move(job));
    }
    Job job() { return **state->lock()->find_job(1); }
    void lines(std::initializer_list<std::string> ls) {
        for (const auto& l : ls) reader.feed(l + "\n");
    }
};

TEST(ProgressLines, ChunksSplitAnywhereGiveEachLineOnce) {
    const std::string text = "vantoro-reused: 100\r\nvantoro: hello there\nplain\r" +
                             status_line("a.bin", 500, 8e6) + "\npartial";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Fixture f;
        f.reader.feed(text.substr(0, cut));
        f.reader.feed(text.substr(cut));
        Job j = f.job();
        EXPECT_EQ(j.reused, 100u) << cut;
        EXPECT_EQ(j.done, 500u) << cut;
        EXPECT_EQ(j.rate_bps, 8e6) << cut;
        // The note is shown (then the status line cleared it) and kept; the
        // unended last line is never handled.
        ASSERT_EQ(f.reader.tail.size(), 2u) << cut;
        EXPECT_EQ(f.reader.tail[0], "vantoro: hello there");
        EXPECT_EQ(f.reader.tail[1], "plain");
        EXPECT_EQ(f.reader.pending_line, "partial");
    }
}

TEST(ProgressLines, RouteStepReusedAndLanesLines) {
    struct Case {
        const char* line;
        std::string route;
        bool checking;
        uint8_t beside;
        std::optional<JobStep> step;
        bool to_tail;
    };
    const JobStep before{"server", 1, 2};
    const Case cases[] = {
        {"vantoro-route: udp+https 2", "udp", false, 2, std::nullopt, false},
        {"vantoro-route: udp+https", "", false, 0, before, true},
        {"vantoro-route: https+check", "https", true, 0, std::nullopt, false},
        {"vantoro-route: tcp extra words", "tcp", false, 0, std::nullopt, false},
        {"vantoro-route: carrier", "", false, 0, before, true},
        {"vantoro-step: compare 5 10", "", false, 0, JobStep{"compare", 5, 10}, false},
        {"vantoro-step: none", "", false, 0, std::nullopt, false},
        {"vantoro-step: upload 5 10", "", false, 0, before, true},
        {"vantoro-step: reuse 5", "", false, 0, before, true},
        {"vantoro-reused: none", "", false, 0, before, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.state->lock()->find_job(1)->edit().step = before;
        f.lines({c.line});
        Job j = f.job();
        EXPECT_EQ(j.route, c.route) << c.line;
        EXPECT_EQ(j.checking, c.checking) << c.line;
        EXPECT_EQ(j.https_beside, c.beside) << c.line;
        EXPECT_EQ(j.step, c.step) << c.line;
        EXPECT_EQ(f.reader.tail.size(), c.to_tail ? 1u : 0u) << c.line;
    }

    Fixture f(JobState::Paused);  // these lines apply whatever the state
    f.lines({"vantoro-lanes: 4 history:80000000", "vantoro-reused: 300"});
    Job j = f.job();
    EXPECT_EQ(j.lanes_running, 4);
    EXPECT_EQ(j.lanes_why, "history:80000000");
    EXPECT_EQ(j.reused, 300u);
    EXPECT_EQ(j.done, 300u);
}

// A change of lanes restarts the run: it stays pending through the new
// run's lanes line and while nothing moves, until data moves again.
TEST(ProgressLines, ChangedLanesArePendingUntilDataMoves) {
    Fixture f;
    f.state->lock()->find_job(1)->edit().lanes_pending = true;
    f.lines({"vantoro-lanes: 2 ", "vantoro: looking up 127.0.0.1", status_line("a.bin", 0, 0)});
    EXPECT_TRUE(f.job().lanes_pending);
    EXPECT_EQ(f.job().lanes_running, 2);
    f.lines({status_line("a.bin", 100, 8e6)});
    EXPECT_FALSE(f.job().lanes_pending);
}

// In automatic mode the wire route prints no route line; the session's note
// that it connected names the route, also after an HTTPS run handed over.
TEST(ProgressLines, TheSessionsConnectedNoteSetsAnAutomaticRoute) {
    struct Case {
        std::vector<std::string> lines;
        std::string route;
        bool checking;
        uint8_t beside;
        std::string phase;
    };
    const std::string udp =
        "vantoro: connected over Vantoro (UDP) on 4 lanes; waiting for the other side to start";
    const Case cases[] = {
        {{udp},
         "udp",
         false,
         0,
         "Connected over Vantoro (UDP) on 4 lanes; waiting for the other side to start"},
        {{"vantoro: connected over Vantoro (TCP); waiting for the other side to start"},
         "tcp",
         false,
         0,
         "Connected over Vantoro (TCP); waiting for the other side to start"},
        {{"vantoro-route: https+check", "vantoro: Switched to Vantoro (UDP)", udp},
         "udp",
         false,
         0,
         "Connected over Vantoro (UDP) on 4 lanes; waiting for the other side to start"},
        {{"vantoro-route: udp+https 3", udp},
         "udp",
         false,
         0,
         "Connected over Vantoro (UDP) on 4 lanes; waiting for the other side to start"},
        // Trying is not connecting; a far end's words are not ours.
        {{"vantoro: connecting to 127.0.0.1:4000 over Vantoro (UDP)"},
         "",
         false,
         0,
         "Connecting to 127.0.0.1:4000 over Vantoro (UDP)"},
        {{"vantoro: Vantoro (UDP) did not get through (no answer); trying Vantoro (TCP)"},
         "",
         false,
         0,
         "Vantoro (UDP) did not get through; trying Vantoro (TCP)"},
        {{"receiver: connected over Vantoro (UDP) on 4 lanes"}, "", false, 0, ""},
        // A retry's reason is raw error text, however deeply nested: the
        // line keeps what happens next, the tail keeps the reason.
        {{"vantoro: try 2 stopped (Vantoro (TCP) did not work (cannot connect TCP "
          "127.0.0.1:4000: Connection refused (os error 111))); starting again in 4 s, "
          "keeping what is already there"},
         "",
         false,
         0,
         "Try 2 stopped; starting again in 4 s, keeping what is already there"},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& l : c.lines) f.lines({l});
        Job j = f.job();
        EXPECT_EQ(j.route, c.route) << c.lines.back();
        EXPECT_EQ(j.checking, c.checking) << c.lines.back();
        EXPECT_EQ(j.https_beside, c.beside) << c.lines.back();
        EXPECT_EQ(j.phase, c.phase) << c.lines.back();
        // The note is still one of the run's last lines.
        EXPECT_EQ(f.reader.tail.back(), c.lines.back());
    }
    // Whatever the job's state, as for route lines: quit marks a job paused
    // while its worker still prints.
    Fixture paused(JobState::Paused);
    paused.lines({udp});
    EXPECT_EQ(paused.job().route, "udp");
}

TEST(ProgressLines, StatusLinesSetDoneRateAndPhase) {
    Fixture f;
    f.lines({status_line("film.mkv", 1610612736, 80.2e6)});
    Job j = f.job();
    EXPECT_EQ(j.done, 1610612736u);
    EXPECT_EQ(j.rate_bps, 80.2e6);
    EXPECT_EQ(j.carried_bps, 80200000u);
    EXPECT_EQ(j.phase, "");

    Fixture blend;
    blend.lines({status_line("a", 1 << 20, 100e6), status_line("a", 2 << 20, 200e6)});
    EXPECT_NEAR(blend.job().rate_bps, 118126924.692, 0.01);

    // A multi-byte name takes 24 characters, not bytes.
    Fixture wide;
    wide.lines({status_line("ÄÖÜ-日本語.bin", 100, 1e3)});
    EXPECT_EQ(wide.job().done, 100u);

    using Phase = engine::ProgressPhase;
    struct Note {
        std::string note;
        std::string phase;
        std::optional<JobStep> step;
    };
    const Note notes[] = {
        {phase_text(Phase::Checking, 45), "Verifying", JobStep{"verify", 45, 100}},
        {phase_text(Phase::Checking), "Verifying", JobStep{"verify", 0, 0}},
        {phase_text(Phase::ReceiverWriting), "Writing to disk", JobStep{"settle", 0, 0}},
        {phase_text(Phase::AwaitingConfirm), "Finishing", std::nullopt},
        {phase_text(Phase::Closing), "Finishing", std::nullopt},
    };
    for (const auto& n : notes) {
        Fixture v;
        v.lines({status_line("a", 900, 5e6), status_line("a", 900, 5e6, n.note)});
        Job j = v.job();
        EXPECT_EQ(j.phase, n.phase) << n.note;
        EXPECT_EQ(j.step, n.step) << n.note;
        EXPECT_EQ(j.rate_bps, 0) << n.note;
    }

    // A job that is not running takes no status line.
    Fixture paused(JobState::Paused);
    paused.lines({status_line("a", 100, 1e3)});
    EXPECT_EQ(paused.job().done, 0u);
    EXPECT_TRUE(paused.reader.tail.empty());
}

TEST(ProgressLines, CompletionLineClosesTheRunOnce) {
    Fixture f;
    // Done after 65 s; the line ends in a line feed of its own.
    auto done_line = [] {
        std::string line = engine::done_line_text(engine::shown_name("a.bin"), 800, 65);
        line.pop_back();
        return line;
    };
    f.lines({status_line("a.bin", 400, 1e6), done_line(), done_line()});
    Job j = f.job();
    EXPECT_EQ(j.moved_secs, 65);
    EXPECT_EQ(j.done, 1000u);  // the ticket's size
    EXPECT_EQ(j.moved_bytes, 1000u);
    EXPECT_EQ(j.rate_bps, 0);
    EXPECT_EQ(j.phase, "Finishing");
    EXPECT_FALSE(j.step);
}

// A window that is killed keeps the bytes done of a running job as saved a
// few seconds before, not those of its start.
TEST(ProgressLines, ARunningJobsProgressIsSavedNowAndThen) {
    auto dir = testing::scratch_folder();
    auto state = load_state(Store{dir}, "/bin/true", "/dl", {});
    {
        auto lock = state->lock();
        Job job = make_job(1, JobState::Running);
        job.ticket.size = 1000;
        lock->jobs.emplace_back(std::move(job));
        lock.save_jobs();
    }
    static uint64_t now_ns;
    now_ns = 1'000'000'000;
    ProgressReader reader{*state, 1, {}, {}};
    reader.clock = [] { return now_ns; };
    auto saved_done = [&] {
        auto jobs = read_jobs_json(testing::file_text(dir / "transfers.json"));
        return jobs && jobs->size() == 1 ? std::optional((*jobs)[0].done) : std::nullopt;
    };
    struct Step {
        uint64_t at_ms;
        uint64_t bytes;
        uint64_t saved;
    };
    const Step steps[] = {
        {0, 100, 0},         // the start was saved
        {4'000, 400, 0},     // too soon
        {5'000, 500, 500},   // five seconds on
        {9'000, 600, 500},   // too soon again
        {10'500, 700, 700},  // five seconds after the last save
    };
    for (const auto& step : steps) {
        now_ns = 1'000'000'000 + step.at_ms * 1'000'000;
        reader.feed(status_line("a.bin", step.bytes, 8e6) + "\n");
        EXPECT_EQ(saved_done(), step.saved) << step.at_ms;
    }
    std::filesystem::remove_all(dir);
}

TEST(ProgressLines, NotesAndTail) {
    EXPECT_EQ(clean_note("connected over Vantoro (UDP) (4 lanes, new) , then more ;"),
              "Connected over Vantoro (UDP), then more;");
    EXPECT_EQ(clean_note("nested (a (b) c) end"), "Nested end");
    EXPECT_EQ(clean_note("élan"), "Élan");

    Fixture f;
    f.lines({"vantoro: warning something odd"});
    EXPECT_EQ(f.job().phase, "");
    EXPECT_EQ(f.reader.tail.back(), "vantoro: warning something odd");

    Fixture t;
    for (int i = 0; i < 25; ++i) t.reader.feed("line " + std::to_string(i) + "\n");
    ASSERT_EQ(t.reader.tail.size(), 20u);
    EXPECT_EQ(t.reader.tail.front(), "line 5");
    EXPECT_EQ(t.reader.tail.back(), "line 24");

    // Invalid UTF-8 is replaced, a long line cut, both still handled.
    Fixture bad;
    bad.reader.feed(std::string("bad \xff byte\n") + std::string(70000, 'x') + "\n");
    ASSERT_EQ(bad.reader.tail.size(), 2u);
    EXPECT_EQ(bad.reader.tail[0], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(bad.reader.tail[1].size(), kPendingLineMax);
}

}  // namespace
}  // namespace vantoro::desktop
