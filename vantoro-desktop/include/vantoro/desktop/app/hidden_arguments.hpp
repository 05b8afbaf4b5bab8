#pragma once
// The program's arguments taken out of the process's own argument area. That
// area is what /proc/<pid>/cmdline shows every local user for as long as the
// process runs, and a link argument carries a ticket's secret.

#include <string>
#include <vector>

namespace vantoro::desktop {

// Copies every argument, then overwrites each one after the program path
// with zero bytes where the process keeps it. Call before any thread starts:
// nothing may read `argv` meanwhile.
std::vector<std::string> take_arguments(int argc, char** argv);

}  // namespace vantoro::desktop
