#pragma once
// A transfer worker child as the window process runs it: its own process
// group, all three standard streams piped, killed with its parent however
// the parent ends, and stopped with SIGTERM, then SIGKILL a second later.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vantoro/desktop/records/worker_control.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

class WorkerProcess final : public WorkerChild {
  public:
    // Starts `program` with `args`; the environment and working folder are
    // this process's. The child dies with the calling thread, so call it from
    // a thread that lives until wait() returned.
    static Result<std::unique_ptr<WorkerProcess>> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);
    ~WorkerProcess() override;

    // Pipe ends; each may be taken (then owned and closed by the taker).
    int take_stdin() { return std::exchange(in_, -1); }
    int take_stdout() { return std::exchange(out_, -1); }
    int take_stderr() { return std::exchange(err_, -1); }

    // SIGTERM to the child's group; SIGKILL follows after a second unless the
    // child has ended by then. Never waits; never signals a reaped child.
    void terminate() override;
    // SIGKILL at once.
    void kill() override;
    // Waits for the child to end (reaps it); later calls return at once.
    void wait();

    pid_t pid() const { return pid_; }

  private:
    WorkerProcess() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
};

// Reads the descriptor to its end; a read error ends the reading (what came
// before it is kept). Closes the descriptor.
std::string read_fd_to_end(int fd);

// How long a terminated worker has before it is killed.
inline constexpr int kKillAfterMs = 1000;

}  // namespace vantoro::desktop
