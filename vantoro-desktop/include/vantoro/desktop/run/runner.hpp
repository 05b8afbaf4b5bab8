#pragma once
// The job runner as the desktop shell's commands call it: an offer the user
// starts becomes a job, jobs start (each on a job thread that runs one
// transfer worker child), and running jobs pause, cancel, change lanes or
// stop all at quit. Every call takes the state lock itself: never call with
// it held. Make the state with job_runner() so the pump starts queued jobs
// and the link flow makes jobs through the runner.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Turns the started offer (a copy; the list's record is found by its id) into
// a job, saves, and starts it or leaves it queued. The error is a sentence.
std::expected<void, std::string> create_job_from_offer(std::shared_ptr<AppState> state,
                                                       LinkOffer offer);

// Start now, resume or retry: a queued, paused or failed job starts, or is
// queued when every slot is busy (unless `force`). False when refused.
bool start_or_queue_job(AppState& state, uint64_t id, bool force);

// The one place a job thread is made (the state's JobStarter).
void start_job(std::shared_ptr<AppState> state, uint64_t id, std::shared_ptr<WorkerControl> control,
               uint64_t speed_bps, bool continuing);

// Pause: a queued job is paused at once, without a word to the server; a job
// with a worker stays running until the worker has ended. Other jobs are
// left alone.
void pause_job(AppState& state, uint64_t id);

// Cancel: a job with a worker stops and loses its partial files when the
// worker ends; a running, queued, paused or failed job without one is
// cancelled at once (the server told when its ticket text is known). A done
// or cancelled job keeps its state. Every job stops waiting for a link.
void cancel_job(AppState& state, uint64_t id);

// Stores the lane count (held to engine::kMostLanes); a running job stops and starts
// again at once with it.
void change_lanes(AppState& state, uint64_t id, uint8_t lanes);

// Quit: see stop.hpp.
void stop_all_workers(AppState& state);

// The runner's own calls, for the state to carry: start_job,
// create_job_from_offer, the offer checks of an existing target file and the
// question to the ticket's server about its copy of a file.
RunnerCalls job_runner();

inline constexpr std::string_view kNeedsNewLinkToStart =
    "This transfer needs a new link before it can start. Press Retry on it.";

}  // namespace vantoro::desktop
