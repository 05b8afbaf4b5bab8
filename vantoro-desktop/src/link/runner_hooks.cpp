#include "vantoro/desktop/link/runner_hooks.hpp"

#include <mutex>

namespace vantoro::desktop {
namespace {
// Never destroyed: detached link threads may still reach the runner while
// the process runs its exit handlers.
std::mutex hooks_mutex;
RunnerHooks& installed() {
    static RunnerHooks& hooks = *new RunnerHooks;
    return hooks;
}
}  // namespace

void set_runner_hooks(RunnerHooks hooks) {
    std::lock_guard guard(hooks_mutex);
    installed() = std::move(hooks);
}

RunnerHooks runner_hooks() {
    std::lock_guard guard(hooks_mutex);
    return installed();
}

}  // namespace vantoro::desktop
