#pragma once
// The engine's debug switch: debug lines go to standard error only when the
// environment variable VANTORO_DEBUG is present (any value, empty included).
// It is read once, on first use; later changes to the environment do not count.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantoro::proto {

inline constexpr const char* kDebugVariable = "VANTORO_DEBUG";

bool debug_enabled();

// "[" seconds on the monotonic clock, right-aligned in 9 characters with 3
// decimals, "] ", the text, and a line feed.
std::string format_debug_line(uint64_t mono_ns, std::string_view text);

// Writes the line, stamped now, to standard error when the switch is on.
void debug_line(std::string_view text);

// Writes `text` to standard error in one piece under the process-wide
// standard-error lock, so lines of different threads never mix. A failed write
// is dropped.
void write_stderr(std::string_view text);

}  // namespace vantoro::proto
