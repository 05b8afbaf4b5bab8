#pragma once
// The job runner as the state and the link flow reach it: the runner
// (run/runner.hpp) hands its own calls over as job_runner(), a test hands
// stand-ins. A state carries them from its making, so nothing is installed
// later and no entry point can leave one out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/desktop/records/offer.hpp"
#include "vantoro/desktop/records/worker_control.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/remote_file.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

class AppState;

// Starts the job thread of a job the pump marked running: the state, the
// job's id, its control block, the speed limit in bit/s, whether the start
// continues an earlier run. Called without the state lock.
using JobStarter = std::function<void(std::shared_ptr<AppState>, uint64_t,
                                      std::shared_ptr<WorkerControl>, uint64_t, bool)>;

// The server's copy of one file, as far as it said.
using RemoteFile = receive::RemoteFile;

// Asks the server for the ticket's file: with `checksum`, waits while the
// server reads its copy, reporting (done, total) to `progress`, which
// answers whether to go on. None: the server has no such file.
using RemoteFileLookup = std::function<Result<std::optional<RemoteFile>>(
    const engine::Ticket& ticket, uint64_t local_size, bool checksum,
    const std::function<bool(uint64_t, uint64_t)>& progress)>;

struct RunnerCalls {
    // Without one, the pump marks jobs running but no job thread starts.
    JobStarter start_job{};
    // Removes the offer, makes its job, starts or queues it, saves and
    // publishes; or fails with the sentence why not. Called without the lock.
    std::function<std::expected<void, std::string>(std::shared_ptr<AppState>, LinkOffer)>
        create_job_from_offer{};
    // Thread bodies, each given the offer's id, the full target path and a
    // copy of the offer's ticket text.
    using TargetCheck = std::function<void(std::shared_ptr<AppState>, uint64_t,
                                           std::filesystem::path, std::string)>;
    TargetCheck compare_with_server_copy{};
    TargetCheck wait_for_server_copy{};
    // How a one-file send asks the server for its copy; empty: the ticket's
    // own server is asked.
    RemoteFileLookup remote_file_lookup{};
};

}  // namespace vantoro::desktop
