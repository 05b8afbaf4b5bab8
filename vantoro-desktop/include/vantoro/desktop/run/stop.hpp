#pragma once
// Stopping runs: a pause or cancel records its reason on the run's control
// block, tells the server (waiting for its answer about 2 s at most) and then
// ends the worker; quit stops every worker at once and marks every active
// job paused. A cancel also removes what an unfinished download left.

#include <optional>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Records the reason and ends the stored child, if any; never waits.
void stop_worker(WorkerControl& control, StopReason reason);

// The stop of one running job; returns at once. The server hears of it first
// ("vantoro-stop"), then "vantoro-stopper" ends the worker, 2 s after the
// request at the latest.
void spawn_stop_worker(std::shared_ptr<WorkerControl> control, StopReason reason,
                       const std::optional<TicketText>& ticket);

// Quit: every worker stopped, every active job paused and saved, the
// servers told; returns once they answered, 2 s at most, then kills any
// worker still alive.
void stop_all_workers(AppState& state);

// Removes the side files of the job's unfinished download and a set's held
// versions (a cancel has cleared what the record says of them). Under the
// caller's state lock.
void remove_partial_files(const Job& job);

inline constexpr int kStopWaitMs = 2000;

}  // namespace vantoro::desktop
