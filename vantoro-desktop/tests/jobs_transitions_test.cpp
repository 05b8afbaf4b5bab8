// Every event a job goes through, from each state it can meet it in: the
// state it leaves the job in. A job's runs race with the user's commands and
// with each other (the job thread, the background comparison, an answer to a
// question), so the rows include events that come late.

#include <gtest/gtest.h>

#include <functional>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/job_transitions.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;
using Part = AfterFirstPart::Kind;

// The one finish time the rows hand in, so that finished_at can be compared exactly without
// reading a clock.
constexpr uint64_t kNow = 1'700'000'000;

// A run that worked. The rows show that it does not settle a job by itself: it gives Done for a
// plain run, Running after the first part of a split send, and changes nothing on a job already
// paused.
Outcome ok_run() {
    Outcome o;
    o.ok = true;
    o.bytes = 10;
    o.verified = true;
    return o;
}

// Leaves ok at its default, which has to mean failure for the failed rows to hold. The error text
// is the one expected later as the job's details.
Outcome failed_run() {
    Outcome o;
    o.error = "connection reset";
    return o;
}

// An empty outcome stands for a worker that ended without reporting, and stop for the reason it
// was told to stop, if it was. The failure sentence is filled in even for a good run, so it is up
// to worker_ended to use it only when the run failed.
RunEnd ended(std::optional<Outcome> outcome, std::optional<StopReason> stop = std::nullopt) {
    RunEnd end;
    end.stop = stop;
    end.outcome = std::move(outcome);
    end.failure = "The connection was lost.";
    end.now = kNow;
    return end;
}

// The control is what marks a running job as having a live worker. With it, pause_asked and
// cancel_asked answer StopWorker and leave the state alone; without it a pause can settle at once.
void with_worker(Job& j) {
    j.worker_control = std::make_shared<WorkerControl>();
}
void set_download(Job& j) {
    j.ticket.set = true;
}
// Between the parts of a split folder send: the first part was sent.
void first_part_sent(Job& j) {
    // No worker control is set here, because between the parts no worker runs. Rows that need one,
    // or that need the first part still under way, change the job after this call.
    j.ticket.folder = true;
    j.ticket.direction = "upload";
    j.first_done = true;
    j.later = {"a"};
    j.replace = {"a"};
}
// The path matches the name in first_part_sent's lists, so the clash and the put-off file are the
// same one.
std::vector<FileClash> clash_a() {
    FileClash c;
    c.path = "a";
    return {c};
}
void one_clash(Job& j) {
    j.clashes = clash_a();
}
// A send to a drop box, its files on their way.
void portal_send(Job& j) {
    // The stage starts at sending so that the rows can tell an end that moves it on from an end
    // that leaves it.
    with_worker(j);
    j.ticket.direction = "upload";
    j.receive.emplace();
    j.receive->stage = std::string(receive::stage::kSending);
    j.receive->upload_token = receive::UploadToken("token");
}

// One event on one job. prepare brings a fresh job in state from to the situation the name
// describes; event applies the transition and checks its return value itself; the loop below then
// compares the state with to.
struct Row {
    const char* name;
    JobState from;
    std::function<void(Job&)> prepare;
    std::function<void(Job&)> event;
    JobState to;
};

// The transitions are called directly on a plain Job, with no threads. A race is written down as
// an order of calls: a late event is one applied after the job has already moved on.
TEST(JobTransitions, EveryEventFromEveryStateItMeets) {
    const auto none = [](Job&) {};
    const Row rows[] = {
        // Run slots.
        {"resume a paused job", JobState::Paused, none,
         [](Job& j) { EXPECT_TRUE(resume_asked(j, false)->control); }, JobState::Running},
        {"resume while every slot is busy", JobState::Failed, none,
         [](Job& j) { EXPECT_FALSE(resume_asked(j, true)->control); }, JobState::Queued},
        {"resume a done job", JobState::Done, none,
         [](Job& j) { EXPECT_FALSE(resume_asked(j, false)); }, JobState::Done},
        {"resume without its link", JobState::Paused, [](Job& j) { j.ticket_text.reset(); },
         [](Job& j) { EXPECT_FALSE(resume_asked(j, false)); }, JobState::Paused},
        {"the pump gives a queued job its slot", JobState::Queued,
         [](Job& j) { j.continuing = true; },
         [](Job& j) { EXPECT_TRUE(taken_from_queue(j).continuing); }, JobState::Running},

        // Pause.
        {"pause a queued job", JobState::Queued, none,
         [](Job& j) { EXPECT_EQ(pause_asked(j), Asked::Settled); }, JobState::Paused},
        {"pause a run: its worker stops first", JobState::Running, with_worker,
         [](Job& j) { EXPECT_EQ(pause_asked(j), Asked::StopWorker); }, JobState::Running},
        {"pause between the parts, while only the comparison runs", JobState::Running,
         [](Job& j) {
             // The comparison is under way but there is no worker to wait for, so the pause
             // settles at once instead of answering StopWorker.
             first_part_sent(j);
             j.comparing = true;
         },
         [](Job& j) { EXPECT_EQ(pause_asked(j), Asked::Settled); }, JobState::Paused},
        {"pause a failed job", JobState::Failed, none,
         [](Job& j) { EXPECT_EQ(pause_asked(j), Asked::Nothing); }, JobState::Failed},

        // Cancel.
        {"cancel a paused job", JobState::Paused, none,
         [](Job& j) { EXPECT_EQ(cancel_asked(j).was, JobState::Paused); }, JobState::Cancelled},
        {"cancel a queued job", JobState::Queued, none, [](Job& j) { cancel_asked(j); },
         JobState::Cancelled},
        {"cancel a run: its worker stops first", JobState::Running, with_worker,
         [](Job& j) { EXPECT_EQ(cancel_asked(j).what, Asked::StopWorker); }, JobState::Running},
        {"cancel a done job", JobState::Done, none,
         [](Job& j) { EXPECT_EQ(cancel_asked(j).what, Asked::Nothing); }, JobState::Done},

        // New lanes: a run stops and starts again with them.
        {"new lanes during a run", JobState::Running, with_worker,
         [](Job& j) {
             // lanes_asked leaves a mark on the job as well as answering that the worker must
             // stop. The worker then ends with the same Pause reason a user's pause gives, and
             // restart in the result is what tells the two apart. The state is Paused in both
             // cases, so a caller has to look at restart to begin the next run.
             EXPECT_TRUE(lanes_asked(j, 4));
             RunEnd end = ended(failed_run(), StopReason::Pause);
             EXPECT_TRUE(worker_ended(j, end)->restart);
         },
         JobState::Paused},
        {"new lanes for a paused job", JobState::Paused, none,
         [](Job& j) { EXPECT_FALSE(lanes_asked(j, 4)); }, JobState::Paused},

        // The worker ends.
        {"worker ends well", JobState::Running, with_worker,
         [](Job& j) { worker_ended(j, ended(ok_run())); }, JobState::Done},
        {"worker ends failed", JobState::Running, with_worker,
         [](Job& j) { worker_ended(j, ended(failed_run())); }, JobState::Failed},
        {"worker ends without a word", JobState::Running, with_worker,
         [](Job& j) { worker_ended(j, ended(std::nullopt)); }, JobState::Failed},
        {"worker ends after a pause", JobState::Running, with_worker,
         [](Job& j) { worker_ended(j, ended(failed_run(), StopReason::Pause)); }, JobState::Paused},
        {"worker ends after a cancel", JobState::Running, with_worker,
         [](Job& j) {
             // The outcome is empty, as in the row that ends Failed; the stop reason takes
             // precedence and makes it Cancelled. remove_partial tells the caller that the partly
             // copied data is to go.
             EXPECT_TRUE(worker_ended(j, ended(std::nullopt, StopReason::Cancel))->remove_partial);
         },
         JobState::Cancelled},
        {"worker ends after quit paused the job", JobState::Paused, none,
         [](Job& j) { EXPECT_FALSE(worker_ended(j, ended(ok_run()))); }, JobState::Paused},
        // The record saved with a portal send's end says the server is yet
        // to confirm it: a process that ends before that save is followed
        // by another must not read it back as delivered.
        {"a portal send's worker ends well: finishing until the server confirms", JobState::Running,
         portal_send,
         [](Job& j) {
             // The job's state and the receive stage move separately: the state is already Done
             // while the stage still says finishing.
             worker_ended(j, ended(ok_run()));
             EXPECT_EQ(j.receive->stage, receive::stage::kFinishing);
         },
         JobState::Done},
        {"a portal send's worker ends failed: nothing to confirm", JobState::Running, portal_send,
         [](Job& j) {
             // The stage stays at sending, so the record does not claim that only a confirmation
             // is outstanding.
             worker_ended(j, ended(failed_run()));
             EXPECT_EQ(j.receive->stage, receive::stage::kSending);
         },
         JobState::Failed},
        {"first part of a split send ends: the second is to come", JobState::Running,
         [](Job& j) {
             // The helper describes the time after the first part, so first_done is put back and a
             // worker attached to go back to the moment before it ends.
             first_part_sent(j);
             j.first_done = false;
             with_worker(j);
         },
         [](Job& j) {
             // worker_ended itself has to set first_done, and it must keep the job Running because
             // the put-off name "a" is still to be sent.
             worker_ended(j, ended(ok_run()));
             EXPECT_TRUE(j.first_done);
         },
         JobState::Running},

        // A set download's held versions. A run that held nothing still
        // meets versions an earlier run held: the job stays running only
        // until they are sorted, never for good.
        {"run ends while held versions wait, then they are sorted", JobState::Running,
         [](Job& j) {
             set_download(j);
             with_worker(j);
         },
         [](Job& j) {
             // The run itself went well, but held_waiting keeps worker_ended from settling the job
             // as Done. held_sort_due then reports that sorting may begin, and the clash it finds
             // turns the job into a question, hence Paused.
             RunEnd end = ended(ok_run());
             end.held_waiting = true;
             worker_ended(j, end);
             EXPECT_EQ(j.state, JobState::Running);
             EXPECT_TRUE(held_sort_due(j));
             EXPECT_TRUE(held_files_sorted(j, {}, clash_a(), "Replace?", kNow));
         },
         JobState::Paused},
        {"held versions all identical", JobState::Running, set_download,
         [](Job& j) { EXPECT_TRUE(held_files_sorted(j, {"a"}, {}, "", kNow)); }, JobState::Done},
        {"a cancel came while the held versions were sorted", JobState::Cancelled, set_download,
         [](Job& j) { EXPECT_FALSE(held_files_sorted(j, {}, clash_a(), "Replace?", kNow)); },
         JobState::Cancelled},
        {"a new run started while they were sorted", JobState::Running,
         [](Job& j) {
             // The worker control belongs to the newer run. Results of the older sorting must be
             // refused, or they would mark the job Done while that worker is still copying.
             set_download(j);
             with_worker(j);
         },
         [](Job& j) { EXPECT_FALSE(held_files_sorted(j, {"a"}, {}, "", kNow)); },
         JobState::Running},

        // After the first part. The job thread, the background comparison
        // and an answer may each get here: the second part starts once.
        {"second part starts, and only once", JobState::Running, first_part_sent,
         [](Job& j) {
             // The first call stores a new control in the job before it returns, and that is how
             // the second call knows the part has started. The second gets no control, so its
             // caller has nothing to start a worker with, and the stored one stays that of the
             // first.
             const AfterFirstPart first = first_part_settled(j, "", kNow);
             EXPECT_EQ(first.kind, Part::StartSecond);
             const AfterFirstPart again = first_part_settled(j, "", kNow);
             EXPECT_EQ(again.kind, Part::SecondRunning);
             EXPECT_FALSE(again.control);
             EXPECT_EQ(j.worker_control, first.control);
         },
         JobState::Running},
        {"first part leaves clashes", JobState::Running,
         [](Job& j) {
             // With clashes and no worker, the question is put to the user and the second part
             // does not start until it is answered.
             first_part_sent(j);
             one_clash(j);
         },
         [](Job& j) { EXPECT_EQ(first_part_settled(j, "Replace?", kNow).kind, Part::Asked); },
         JobState::Paused},
        {"clashes found while a second part runs leave its worker reachable", JobState::Running,
         [](Job& j) {
             first_part_sent(j);
             one_clash(j);
             with_worker(j);
         },
         [](Job& j) {
             // Compared afterwards because dropping the control would leave a running worker that
             // a later pause or cancel could no longer reach.
             const auto control = j.worker_control;
             EXPECT_EQ(first_part_settled(j, "Replace?", kNow).kind, Part::Nothing);
             EXPECT_EQ(j.worker_control, control);
         },
         JobState::Running},
        {"first part leaves nothing to send", JobState::Running,
         [](Job& j) {
             first_part_sent(j);
             // Only later is emptied; replace still names "a". The put-off names alone decide
             // whether there is a second part.
             j.later.clear();
         },
         [](Job& j) { EXPECT_EQ(first_part_settled(j, "", kNow).kind, Part::Done); },
         JobState::Done},
        {"first part settled after a pause", JobState::Paused, first_part_sent,
         [](Job& j) { EXPECT_EQ(first_part_settled(j, "", kNow).kind, Part::Nothing); },
         JobState::Paused},

        // The comparison beside the first part.
        {"comparison finds the put-off names identical", JobState::Running,
         [](Job& j) {
             first_part_sent(j);
             j.comparing = true;
         },
         [](Job& j) {
             // While the comparison runs, settling has to wait, since the list may still shrink.
             // Then "a" comes back identical and drops out of the one-name list, nothing is left
             // to send, and the second call gives Done instead of StartSecond.
             EXPECT_EQ(first_part_settled(j, "", kNow).kind, Part::Nothing);
             EXPECT_TRUE(comparison_done(j, j.comparison, {"a"}, {}, {}));
             EXPECT_EQ(first_part_settled(j, "", kNow).kind, Part::Done);
         },
         JobState::Done},
        {"a comparison a pause ended finds its results dropped", JobState::Running,
         [](Job& j) {
             // send_split puts "a" off and starts the comparison. Setting first_done by hand then
             // moves the job into the gap between the parts, where a pause also ends the
             // comparison.
             send_split(j, {"a"}, {}, true);
             j.first_done = true;
         },
         [](Job& j) {
             // Taken before the pause, as a late comparison reports with the number it was started
             // under. Both its success and its failure are refused, and "a" stays in later so that
             // a resumed job still sends it.
             const uint64_t run = j.comparison;
             EXPECT_EQ(pause_asked(j), Asked::Settled);
             EXPECT_FALSE(comparison_done(j, run, {"a"}, {}, {}));
             EXPECT_FALSE(comparison_failed(j, run, {}));
             EXPECT_EQ(j.later, std::vector<std::string>{"a"});
         },
         JobState::Paused},
        {"a pause between the parts ends the comparison", JobState::Paused, first_part_sent,
         [](Job& j) { EXPECT_FALSE(comparison_goes_on(j)); }, JobState::Paused},
        {"a pause during the first part lets it go on", JobState::Paused,
         [](Job& j) { send_split(j, {"a"}, {}, true); },
         [](Job& j) { EXPECT_TRUE(comparison_goes_on(j)); }, JobState::Paused},

        // The question answered.
        {"keep the server's file of a one-file upload", JobState::Paused,
         [](Job& j) {
             // The second argument of question_answered is the choice: false keeps the existing
             // file. With a single file nothing else remains to be sent, so the job ends as
             // Cancelled.
             j.ticket.direction = "upload";
             one_clash(j);
         },
         [](Job& j) { EXPECT_EQ(question_answered(j, false, {}, kNow), Answered::KeptOnServer); },
         JobState::Cancelled},
        {"replace a set download's held versions", JobState::Paused,
         [](Job& j) {
             // Replacing needs no further run for a set download, so the answer alone settles the
             // job as Done.
             set_download(j);
             one_clash(j);
         },
         [](Job& j) { question_answered(j, true, {}, kNow); }, JobState::Done},
        {"answer after the first part: the rest starts again", JobState::Paused,
         [](Job& j) {
             // Here files remain to be sent. The answer leaves the job Paused and returns
             // StartAgain, and starting the run is left to the caller.
             first_part_sent(j);
             one_clash(j);
         },
         [](Job& j) { EXPECT_EQ(question_answered(j, true, {}, kNow), Answered::StartAgain); },
         JobState::Paused},

        // Runs that end without a worker's outcome.
        {"the run fails before its worker", JobState::Running, with_worker,
         [](Job& j) { run_failed(j, "The server is too old.", {}, kNow); }, JobState::Failed},
        {"the job thread breaks", JobState::Running, none,
         [](Job& j) { EXPECT_TRUE(run_broke(j, nullptr, kNow)); }, JobState::Failed},
        {"an old job thread breaks beside a new run", JobState::Running, with_worker,
         [](Job& j) { EXPECT_FALSE(run_broke(j, std::make_shared<WorkerControl>(), kNow)); },
         JobState::Running},
        {"the run asks about clashes", JobState::Running, with_worker,
         [](Job& j) { question_asked(j, clash_a(), {}, "Replace?"); }, JobState::Paused},
        {"the server already holds the file", JobState::Running, with_worker,
         [](Job& j) { found_on_server(j, kNow); }, JobState::Done},
        {"nothing left to send", JobState::Running, with_worker,
         [](Job& j) { nothing_left_to_send(j, std::nullopt, true, kNow); }, JobState::Done},
        {"the second part has nothing to replace", JobState::Running, with_worker,
         [](Job& j) { second_part_not_needed(j, std::nullopt, kNow); }, JobState::Done},

        // The program's end, read back at start-up.
        {"closed while copying", JobState::Running, with_worker, interrupted, JobState::Paused},
        {"closed while queued", JobState::Queued, none, interrupted, JobState::Paused},
        {"closed after it failed", JobState::Failed, none, interrupted, JobState::Failed},

        // Progress lines count only while the job runs.
        {"a status line of a running job", JobState::Running, none,
         [](Job& j) { EXPECT_TRUE(status_seen(j, engine::StatusRecord{}, 1)); }, JobState::Running},
        {"a late status line of a paused job", JobState::Paused, none,
         [](Job& j) { EXPECT_FALSE(status_seen(j, engine::StatusRecord{}, 1)); }, JobState::Paused},
    };
    for (const Row& row : rows) {
        // The checks inside the events run in lambdas, so the trace is what names the row when one
        // of them fails.
        SCOPED_TRACE(row.name);
        // A new job for each row, so nothing a former event left behind can decide the next
        // result.
        Job j = make_job(1, row.from);
        row.prepare(j);
        row.event(j);
        EXPECT_EQ(j.state, row.to);
        // A job that has settled holds no run.
        if (j.state != JobState::Running) {
            // This covers the rows that began with a worker too: whichever transition settles the
            // job also has to let go of the control.
            EXPECT_FALSE(j.worker_control);
        }
    }
}

// What the events leave beside the state: the sentences, the times and the
// figures the page shows.
TEST(JobTransitions, WhatSettlingLeavesOnTheRecord) {
    Job run = make_job(1, JobState::Running);
    with_worker(run);
    run.rate_bps = 5;
    run.route = "udp";
    // The sample spans 2,000,000,000 nanoseconds and 8 bytes. When the run ends they are added to
    // the job's totals as the 2 seconds and 8 bytes expected below.
    run.run_sample = RunSample{0, 2'000'000'000, 0, 8, false};
    RunEnd end = ended(failed_run());
    end.blocked_by = "settings";
    worker_ended(run, end);
    // The sentence for the user comes from the end's failure and the technical text from the
    // outcome's error; they are kept in separate fields.
    EXPECT_EQ(run.message, "The connection was lost.");
    EXPECT_EQ(run.details, "connection reset");
    EXPECT_EQ(run.blocked_by, "settings");
    EXPECT_EQ(run.finished_at, kNow);
    // Rate and route describe a live run and are cleared, while the moved totals outlast it.
    EXPECT_EQ(run.rate_bps, 0);
    EXPECT_EQ(run.route, "");
    EXPECT_EQ(run.moved_secs, 2);
    EXPECT_EQ(run.moved_bytes, 8u);

    // Starting again clears what the last run left to read.
    resume_asked(run, false);
    EXPECT_EQ(run.message, std::nullopt);
    EXPECT_EQ(run.details, std::nullopt);
    EXPECT_EQ(run.blocked_by, "");
    EXPECT_EQ(run.finished_at, std::nullopt);

    // A cancel forgets what arrived, and a set's clashes with its held files.
    Job set = make_job(2, JobState::Paused);
    set_download(set);
    // A paused job has no worker, so the cancel settles at once and the 40 goes back to 0 within
    // the same call.
    set.done = 40;
    one_clash(set);
    cancel_asked(set);
    EXPECT_EQ(set.done, 0u);
    EXPECT_TRUE(set.clashes.empty());

    // The table checks only the state after a close; this checks that a job cut off while running
    // also says why it stopped.
    Job closed = make_job(3, JobState::Running);
    interrupted(closed);
    EXPECT_EQ(closed.message, std::string(kClosedWhileCopying));
}

}  // namespace
}  // namespace vantoro::desktop
