#pragma once
// How a worker prints its progress lines on standard error for the window
// process to read. The lines themselves are written (and read back) by the
// engine's line format.

#include <string>

namespace vantoro::desktop {

// Writes one line under the process's standard-error lock.
void print_line(const std::string& line);

}  // namespace vantoro::desktop
