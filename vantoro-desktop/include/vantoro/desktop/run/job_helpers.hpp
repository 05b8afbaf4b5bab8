#pragma once
// Small changes to one job that the runner makes from its threads. Each takes
// the state lock afresh (never call them with it held) and pumps afterwards;
// a job that is gone from the list changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

std::optional<Job> clone_job_by_id(AppState& state, uint64_t id);

// Sets the phase text and pumps (also when the job is gone).
void set_job_phase(AppState& state, uint64_t id, std::string phase);

// True while the job holds a run whose stop was not asked for; a non-empty
// text then becomes the phase.
bool set_phase_if_active(AppState& state, uint64_t id, std::string phase);

// Ends the run with a question: paused, the clashes and names recorded, the
// server told "waiting".
void pause_with_question(AppState& state, uint64_t id, const std::optional<TicketText>& ticket_text,
                         std::vector<FileClash> clashes, std::vector<std::string> same,
                         std::string question);

// Ends the run failed with a message and optional details.
void fail_job(AppState& state, uint64_t id, std::string message,
              std::optional<std::string> details = std::nullopt);

// What the job thread does when its run ended by an exception: a worker
// still stored in `control` is ended, and the job, if this run still holds
// it (running with this control or with none), fails with the sentence of a
// run that stopped unexpectedly.
void fail_stopped_run(AppState& state, uint64_t id, const std::shared_ptr<WorkerControl>& control);

// Ends a job done without a transfer: the server already holds the file.
void mark_job_skipped(AppState& state, uint64_t id);

}  // namespace vantoro::desktop
