#pragma once
// Lines on standard error. Engine threads compose a whole line first and
// write it with one write under a process-wide lock, so lines of different
// threads never mix.

#include <string_view>

namespace vantoro::engine {

// Writes `text` to standard error in one piece under the standard-error
// lock. A failed write is dropped.
void write_stderr(std::string_view text);

// True when the environment variable VANTORO_DEBUG is present (any value);
// read once per process.
bool debug_enabled();

// "[   12.345] message\n" on standard error when debug lines are on: the
// seconds of the engine clock with 3 decimals, right-aligned in 9 columns.
void debug_line(std::string_view message);

}  // namespace vantoro::engine
