#pragma once
// Engine debug lines go through the wire protocol's debug switch and line writer.
// Until that writer is part of the build, debug lines are dropped here.

#include <string_view>

namespace vantoro::engine {

inline bool debug_on() {
    return false;
}
inline void debug_line(std::string_view) {}

}  // namespace vantoro::engine

#include <unistd.h>

namespace vantoro::engine {

// One line of the engine's console output in a single write, so that lines of
// different threads never mix.
inline void console_write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n <= 0) return;  // a failed write to standard error is dropped
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace vantoro::engine
