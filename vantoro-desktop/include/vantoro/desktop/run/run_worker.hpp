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
#include "vantoro/desktop/worker/outcome.hpp"
#include "vantoro/desktop/worker/worker_job.hpp"

namespace vantoro::desktop {

struct RunArgs {
    std::string ticket_text;
    std::filesystem::path local;
    std::vector<std::filesystem::path> items;
    std::vector<std::string> skip;
    uint64_t max_rate_bps = 0;
    uint8_t lanes = 0;
    std::string transport = "auto";
    uint64_t carried_bps = 0;
    bool continuing = false;
    bool hold = false;
    std::optional<std::filesystem::path> lists;
    std::optional<PinnedFile> pinned;
};

// The worker's job, or an error when a path is not UTF-8 text. `trusted` is
// the PEM text of the certificates the user added.
Result<WorkerJob> worker_job_for(const RunArgs& args, std::string trusted);

// Runs the worker for the job and applies its outcome; the BLAKE3 text of a
// successful outcome that carries one. Call on the job's own thread.
std::optional<std::string> run_worker(AppState& state, uint64_t job_id,
                                      const std::shared_ptr<WorkerControl>& control,
                                      const RunArgs& args);

// The first line of the worker's standard output that holds an outcome and
// nothing after it but white space.
std::optional<Outcome> find_outcome(std::string_view output);

inline constexpr std::string_view kCannotStartProcess = "cannot start the transfer process: ";
inline constexpr std::string_view kCannotStartTransfer = "cannot start the transfer: ";

}  // namespace vantoro::desktop
