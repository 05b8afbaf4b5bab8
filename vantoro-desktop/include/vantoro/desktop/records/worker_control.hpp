#pragma once
// The block that links one run of a job to its worker process. The job, its
// job thread, the worker runner and any stop share it; a job that starts
// again gets a new one, so a stop aimed at an earlier run cannot reach the
// new worker. Its two locks are never held together.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vantoro::desktop {

enum class StopReason : uint8_t { Pause = 0, Cancel = 1 };

// The running worker process of a run, as the runner keeps it.
class WorkerChild {
  public:
    virtual ~WorkerChild() = default;
    // Asks the process to end, forcing it shortly after; it may already have
    // ended.
    virtual void terminate() = 0;
    // Ends the process at once.
    virtual void kill() { terminate(); }
};

struct WorkerControl {
    std::mutex child_lock;
    std::unique_ptr<WorkerChild> child;  // none until the runner stores it
    std::mutex stop_lock;
    std::optional<StopReason> stop;  // why the run is being stopped
};

}  // namespace vantoro::desktop
