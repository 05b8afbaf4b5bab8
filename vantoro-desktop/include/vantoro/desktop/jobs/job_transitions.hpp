#pragma once
// Every change of a job's state, one function per event; nothing else writes
// Job::state. Each is called with the job's record under the state lock
// (JobRef::edit), changes only that record and tells the caller what is left
// to do outside it: stop or start a worker, remove files, tell the server,
// save, pump. Times are passed in: Unix seconds, and monotonic nanoseconds
// for the run's progress.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/saved_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/contract/outcome.hpp"

namespace vantoro::desktop {

// ---- Run slots ------------------------------------------------------------

// A run's start: its control block (none while the job waits for a slot) and
// whether it continues an earlier run.
struct RunStart {
    std::shared_ptr<WorkerControl> control;
    bool continuing = false;
};

// The job takes a run slot with a fresh control block; what the last run left
// to read (message, details, what blocked it, when it ended) goes.
std::shared_ptr<WorkerControl> run_started(Job& job);

// The job waits for a slot.
void run_queued(Job& job, bool continuing);

// Resume, Start now or Retry: a queued, paused or failed job that has its
// link starts, or waits when every slot is busy. None: it cannot start.
std::optional<RunStart> resume_asked(Job& job, bool slots_full);

// The pump gives a queued job its slot.
RunStart taken_from_queue(Job& job);

// ---- What the user asks -----------------------------------------------------

enum class Asked : uint8_t {
    Nothing,     // the job is left as it is
    StopWorker,  // the job's worker is to be stopped; it settles when it ends
    Settled,     // the job changed at once
};

// Pause: a queued job, or one between the parts of a folder send (only the
// comparison runs, no worker), pauses at once. Between the parts the
// comparison ends there: every put-off name not yet decided becomes a
// question, from its record in `put_off` (made by the caller outside the
// lock) or from its name alone.
Asked pause_asked(Job& job, const std::vector<FileClash>& put_off = {});

// Cancel: a job without a worker that is not done nor cancelled is cancelled
// at once; the caller removes its partial files (remove_partial_files) and
// tells the server by the state it had. Every job stops waiting for a link.
struct CancelAsked {
    Asked what = Asked::Nothing;
    JobState was = JobState::Queued;
};
CancelAsked cancel_asked(Job& job);

// New lanes for the job: a run with a worker stops to start again with them
// (true: stop it); the worker's end then restarts it (RunEnded::restart).
bool lanes_asked(Job& job, uint8_t lanes);

// What answering the clash question leaves to do.
enum class Answered : uint8_t {
    Pump,
    KeptOnServer,  // a one-file upload ended: the server keeps its file
    ContinueRun,   // the first part is done: the second part goes on
    StartAgain,    // the job starts again with the names decided
};

// The answer to the clash question: `replace` or keep every clashing name. A
// set download's held versions have been moved (or not) by the caller
// before: `held_failure` is the last move that failed.
Answered question_answered(Job& job, bool replace, std::optional<std::string> held_failure,
                           uint64_t now);

// ---- The run ----------------------------------------------------------------

// How a worker run ended, with what the runner worked out around it.
struct RunEnd {
    std::optional<StopReason> stop;  // what the user asked for
    std::optional<Outcome> outcome;  // none when the worker printed none
    std::string tail;                // its last lines of standard error
    // A failed run's sentence, and the setting that forced a route it could
    // not use (none when no setting is to blame).
    std::string failure;
    std::optional<std::string> blocked_by;
    bool held_waiting = false;  // a set download's hold folder is still there
    // The plan of the whole send, walked when the second part of a split
    // folder send ended well (none when the walk failed).
    std::optional<JobPlan> whole_send;
    uint64_t now = 0;
};

struct RunEnded {
    bool restart = false;         // stopped only to start again with new lanes
    bool remove_partial = false;  // cancelled: its partial files go
    std::optional<ServerMeasurement> measured;
};

// The worker ended. A job that no longer runs (quit settled it) is left
// alone: none. A successful run of a set download whose held versions still
// wait stays running until they are sorted (held_files_sorted); so does a
// first part of a folder send, for its second part.
std::optional<RunEnded> worker_ended(Job& job, const RunEnd& end);

// The run ends failed with a sentence (before or instead of a worker).
void run_failed(Job& job, std::string message, std::optional<std::string> details, uint64_t now);

// The job thread ended by an exception. Only a job this run still holds
// (running with `control` or with no control) fails; false otherwise.
bool run_broke(Job& job, const std::shared_ptr<WorkerControl>& control, uint64_t now);

// The run stops at a question about clashing names.
void question_asked(Job& job, std::vector<FileClash> clashes, std::vector<std::string> same,
                    std::string question);

// A one-file send the server already holds: done without a transfer.
void found_on_server(Job& job, uint64_t now);

// A folder send with nothing left to send once the server's files were
// compared. `replaced_note` tells of names sent as one-file jobs; without
// one, `all_same` says whether every file was found identical.
void nothing_left_to_send(Job& job, std::optional<std::string> replaced_note, bool all_same,
                          uint64_t now);

// The second part of a folder send has no name left to replace.
void second_part_not_needed(Job& job, std::optional<std::string> replaced_note, uint64_t now);

// Whether a set download's held versions are to be sorted: its run ended
// (no worker) and left it running, whether this run held anything or not.
bool held_sort_due(const Job& job);

// The held versions were sorted: done when none clash, else the question.
// Applies only while held_sort_due still holds (a cancel or pause meanwhile
// stands); false otherwise.
bool held_files_sorted(Job& job, std::vector<std::string> same, std::vector<FileClash> clashes,
                       std::string question, uint64_t now);

// The put-off names of a split folder send that nobody decided yet (not
// kept, replaced nor found identical) are asked about: the job pauses with
// them as its question, each from its record in `put_off` or its name alone.
// False when every put-off name is decided; the job is then left as it is.
bool put_off_asked(Job& job, const std::vector<FileClash>& put_off);

// A folder send splits in two parts: the names still undecided are put off
// (`later`), asked about (`clashes`) or, when `comparing`, compared with the
// server's copies beside the first part.
void send_split(Job& job, std::vector<std::string> later, std::vector<FileClash> clashes,
                bool comparing);

// Whether the background comparison goes on: while the job runs, or is
// paused during its first part. A pause after the first part ends it, as a
// cancel does: the put-off names are then asked about.
bool comparison_goes_on(const Job& job);

// Whether comparison `run` (the job's `comparison` when it began) may still
// settle the put-off names: a pause ended it, or a newer one took its place.
bool comparison_current(const Job& job, uint64_t run);

// The comparison ended: identical names count as sent, names the server no
// longer has are sent, and the rest are asked about. Only the current
// comparison settles them; false otherwise.
bool comparison_done(Job& job, uint64_t run, const std::vector<std::string>& same,
                     const std::vector<std::string>& gone, std::vector<FileClash> clashes);

// The comparison could not run: every undecided put-off name is asked about
// (only by the current comparison; false otherwise).
bool comparison_failed(Job& job, uint64_t run, std::vector<FileClash> clashes);

// What follows the first part of a split folder send.
struct AfterFirstPart {
    enum class Kind : uint8_t {
        Nothing,        // not between the parts: nothing changed
        SecondRunning,  // a part runs already: nothing changed
        Done,           // nothing was left to send
        Asked,          // the clashing names are asked about
        StartSecond,    // the second part starts with `control`
    } kind = Kind::Nothing;
    std::shared_ptr<WorkerControl> control;
};
// `question` is asked when clashes are left. The second part starts only
// when no part of the job holds a control block, and a part that runs is
// never asked over: its control block would be lost.
AfterFirstPart first_part_settled(Job& job, std::string question, uint64_t now);

// Start-up reads back a job a program's end cut off; quit does the same to
// every job (after taking its worker): running or queued ones pause.
void interrupted(Job& job);

// ---- Progress lines of the run ----------------------------------------------

// The rate blend of moving lines: the stored rate moved a fifth of the way
// (1 - e^-0.2) toward the new one; the raw rate when nothing is stored.
double blend_rate(double stored, double sample);

// A status or done line: bytes, rate, phase and the run's moving time. Only
// a running job takes it; false otherwise.
bool status_seen(Job& job, const engine::StatusRecord& figures, uint64_t now_ns);
void route_seen(Job& job, const engine::RouteLine& route);
void step_seen(Job& job, const engine::StepLine& step);
void reused_seen(Job& job, uint64_t reused);
void lanes_seen(Job& job, const engine::LanesLine& lanes);
// The session's note that it connected, in automatic mode the only word of
// the transport that carries the job.
void connected_seen(Job& job, std::string_view route);

// ---- Sentences of these events ----------------------------------------------

inline constexpr std::string_view kStoppedUnexpectedly =
    "The transfer stopped unexpectedly. What arrived is kept; Retry continues from there.";
inline constexpr std::string_view kClosedWhileCopying =
    "Vantoro Desktop was closed while this was copying. What arrived is kept.";
inline constexpr std::string_view kClosedWhileWaiting =
    "Vantoro Desktop was closed while this waited its turn. Resume to start it.";
inline constexpr std::string_view kKeptOnServer = "Kept the file on the server. Nothing was sent.";

}  // namespace vantoro::desktop
