// Thread priority and timer precision of lane threads.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/lane_thread.hpp"

namespace vantoro::engine {

void raise_lane_thread_priority() {
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Nice values apply per thread on Linux; without the privilege to go below 0
    // the call fails with EPERM and the thread keeps its priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace vantoro::engine
