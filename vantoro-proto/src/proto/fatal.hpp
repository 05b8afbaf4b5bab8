#pragma once
// Stops the process for a failure that only a programming error or a broken
// system facility can cause; nothing from the network can reach these.

#include <cstdio>
#include <cstdlib>

namespace vantoro::proto::detail {

[[noreturn]] inline void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

}  // namespace vantoro::proto::detail
