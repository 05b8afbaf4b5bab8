/*
 * Prints the done line of a status line that has been shown, timed from its start, and prints
 * nothing for one that has not.
 */
#include "vantoro/engine/progress/done_line.hpp"

#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

void print_done_line(StatusLine& line, uint64_t bytes) {
    print_done_line_at(line, bytes, mono_now_ns());
}

void print_done_line_at(StatusLine& line, uint64_t bytes, uint64_t now) {
    if (!line.shown) return;
    // A clock at or before the start gives 0 instead of a wrapped unsigned difference.
    double seconds = now > line.started_at ? static_cast<double>(now - line.started_at) / 1e9 : 0.0;
    write_console_line(line, done_line_text(line.name, bytes, seconds));
    line.drawn = false;
}

}  // namespace vantoro::engine
