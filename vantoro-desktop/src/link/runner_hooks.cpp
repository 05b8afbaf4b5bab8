#include "vantoro/desktop/link/runner_hooks.hpp"

#include <mutex>

namespace vantoro::desktop {
namespace {
std::mutex hooks_mutex;
RunnerHooks& installed() {
    static RunnerHooks hooks;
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
