/*
 * Formats timestamped debug lines and puts text on standard error, remembering in line_open
 * whether the last text left its line unfinished. debug_line formats before write_stderr_line
 * takes the lock, so only the writing itself is serialised. Both public writers pass through
 * write_all, which updates line_open under that same lock.
 */
#include "vantoro/proto/debug.hpp"
#include "vantoro/proto/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vantoro/util/clock.hpp"

namespace vantoro::proto {

bool debug_enabled() {
    static std::once_flag once;
    static bool enabled = false;
    std::call_once(once, [] { enabled = std::getenv(kDebugVariable) != nullptr; });
    return enabled;
}

std::string format_debug_line(uint64_t mono_ns, std::string_view text) {
    char stamp[48];
    // 1,234,567,890 ns gives "[    1.235] "; the largest 64-bit time needs 18 characters, so n
    // stays inside stamp.
    int n = std::snprintf(stamp, sizeof stamp, "[%9.3f] ", static_cast<double>(mono_ns) / 1e9);
    std::string line(stamp, static_cast<size_t>(n));
    line += text;
    line += '\n';
    return line;
}

void debug_line(std::string_view text) {
    if (!debug_enabled()) return;
    write_stderr_line(format_debug_line(mono_now_ns(), text));
}

namespace {

std::mutex stderr_lock;
// Whether the last text written ended inside a line.
bool line_open = false;

// With the lock held.
void write_all(std::string_view text) {
    if (!text.empty()) line_open = text.back() != '\n';
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Errors other than an interrupted call drop the rest of the text without a report.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void write_stderr(std::string_view text) {
    std::lock_guard guard(stderr_lock);
    write_all(text);
}

void write_stderr_line(std::string_view text) {
    std::lock_guard guard(stderr_lock);
    if (line_open) write_all("\n");
    write_all(text);
}

}  // namespace vantoro::proto
