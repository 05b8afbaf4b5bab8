#pragma once
// One run of a job's transfer worker: the child started and fed its job,
// registered with the job's control block so stops reach it, its progress
// read into the job as it arrives, and its outcome applied when it ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {

// The worker's job for `job` as it starts: the run's `settings` (rate,
// lanes, transport, continuing, hold) with the job's ticket text, local side,
// chosen items, pinned file and what an earlier attempt carried; an error
// when a path is not UTF-8 text.
Result<WorkerJob> worker_job_for(const Job& job, WorkerJob settings);

// A path as the worker's job writes it, or an error when it is not UTF-8 text.
Result<std::string> worker_path_text(const std::filesystem::path& path);

// Runs the worker for the job and applies its outcome; the BLAKE3 text of a
// successful outcome that carries one. The worker is given `job` with the
// certificates the user added; a job that could not be made leaves its
// input empty, which the worker reports. Call on the job's own thread.
std::optional<std::string> run_worker(AppState& state, uint64_t job_id,
                                      const std::shared_ptr<WorkerControl>& control,
                                      Result<WorkerJob> job);

// The first line of the worker's standard output that holds an outcome and
// nothing after it but white space.
std::optional<Outcome> find_outcome(std::string_view output);

inline constexpr std::string_view kCannotStartProcess = "cannot start the transfer process: ";
inline constexpr std::string_view kCannotStartTransfer = "cannot start the transfer: ";

}  // namespace vantoro::desktop
