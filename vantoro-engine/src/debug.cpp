/*
 * Writes whole lines to standard error under one process-wide lock, so lines from different
 * threads do not mix. Debug lines get a monotonic clock stamp in seconds.
 */
#include "vantoro/engine/debug.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "vantoro/util/clock.hpp"

namespace vantoro::engine {
namespace {

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void write_stderr(std::string_view text) {
    std::lock_guard guard(stderr_lock());
    // A short write goes on with the rest and an interrupted one is retried; any other failure
    // drops the remaining text silently.
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The environment is read once, on the first call; an empty value also enables.
bool debug_enabled() {
    static const bool enabled = std::getenv("VANTORO_DEBUG") != nullptr;
    return enabled;
}

void debug_line(std::string_view message) {
    if (!debug_enabled()) return;
    const double seconds = static_cast<double>(mono_now_ns()) / 1e9;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%9.3f] ", seconds);
    std::string line(stamp);
    line.append(message);
    line.push_back('\n');
    write_stderr(line);
}

}  // namespace vantoro::engine
