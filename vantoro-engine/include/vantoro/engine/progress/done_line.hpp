#pragma once
// The line that closes an item's console status line once its transfer ended.

#include <cstdint>

#include "vantoro/engine/progress/status_line.hpp"

namespace vantoro::engine {

// "\r", the name padded to 24, " 100% ", the size in 10, "  ", the rate in 11,
// "  in ", the time, 50 spaces and a line feed; nothing when the line is not shown.
void print_done_line(StatusLine& line, uint64_t bytes);
// The same at a given clock reading.
void print_done_line_at(StatusLine& line, uint64_t bytes, uint64_t now);

}  // namespace vantoro::engine
