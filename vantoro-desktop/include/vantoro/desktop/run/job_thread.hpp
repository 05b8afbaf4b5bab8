#pragma once
// One run of a job on its own thread: the server's version checked, the
// worker run and its outcome applied, the checksum remembered, the held
// files of a set download sorted, and the second part of a split folder send
// started or asked about.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {

// What start_job hands to the job thread.
struct JobStart {
    Job job;  // as it stood when the start began
    // The worker's job as the start made it; the run adds the names a folder
    // send leaves out and the chunk-list folder. An error when a path is not
    // UTF-8 text: the worker is then given no job, and says so.
    Result<WorkerJob> request;
    std::shared_ptr<WorkerControl> control;
    bool folder_send = false;
    bool one_file_send = false;
};

void run_job(const std::shared_ptr<AppState>& state, JobStart start);

// Sorts the held versions of a set download into identical ones (dropped)
// and clashes (a question), then ends the job done or paused. Only a job
// that is running without a worker is sorted.
void sort_held_files(AppState& state, uint64_t job_id);

// Its two steps: the held names sorted, then the verdict applied to the job,
// but only while it is still running without a worker. Only then are the
// identical versions deleted (each only while unchanged since it was read)
// and the hold folder removed when nothing clashes: a cancel and a new run
// may have come while the sorting read, and the hold folder is then theirs.
struct HeldSort {
    std::vector<std::string> same;
    std::vector<FileClash> clashes;
    std::filesystem::path hold;
    std::vector<std::pair<std::filesystem::path, engine::Stamp>> identical;
};
HeldSort sort_held_names(AppState& state, const Job& job);
void settle_held_sort(AppState& state, uint64_t job_id, const HeldSort& sorted);

// After the first part of a split folder send: asks about what clashes, or
// starts the second part, only when no part of the job is running.
void continue_after_first_part(AppState& state, uint64_t job_id);

}  // namespace vantoro::desktop
