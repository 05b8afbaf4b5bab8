#pragma once
// Whole lines on standard error beside a status line that is redrawn in place.

#include <string_view>

namespace vantoro::proto {

// Writes whole lines as write_stderr does, starting on a line of their own:
// when the last text written to standard error left a line open (a status line
// redrawn in place ends without a line feed), a line feed goes first.
void write_stderr_line(std::string_view text);

}  // namespace vantoro::proto
