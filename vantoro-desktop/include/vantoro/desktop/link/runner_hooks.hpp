#pragma once
// What opening and starting offers needs of the job runner: making a job
// from an offer, and the threads that compare an existing target file with
// the server's copy or wait for the user's answer about it. The runner
// installs them once at start-up, before any link is opened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

struct RunnerHooks {
    // Removes the offer, makes its job, starts or queues it, saves and
    // publishes; or fails with the sentence why not. Called without the lock.
    std::function<std::expected<void, std::string>(std::shared_ptr<AppState>, LinkOffer)>
        create_job_from_offer;
    // Thread bodies, each given the offer's id, the full target path and a
    // copy of the offer's ticket text.
    using TargetCheck = std::function<void(std::shared_ptr<AppState>, uint64_t,
                                           std::filesystem::path, std::string)>;
    TargetCheck compare_with_server_copy;
    TargetCheck wait_for_server_copy;
};

void set_runner_hooks(RunnerHooks hooks);
RunnerHooks runner_hooks();

}  // namespace vantoro::desktop
