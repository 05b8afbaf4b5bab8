#pragma once
// The kernel's TCP congestion controls, for tests that check which one a
// connection uses.

#include <fstream>
#include <sstream>
#include <string>

namespace vantoro::engine::test_support {

struct CongestionControls {
    std::string system_default;
    // One the system has but does not use by default, so the default cannot
    // pass for it; empty when the system has only one.
    std::string other;
};

inline CongestionControls congestion_controls() {
    auto first_line_of = [](const char* file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    };
    CongestionControls c;
    c.system_default = first_line_of("/proc/sys/net/ipv4/tcp_congestion_control");
    std::istringstream available(
        first_line_of("/proc/sys/net/ipv4/tcp_available_congestion_control"));
    while (available >> c.other && c.other == c.system_default) c.other.clear();
    return c;
}

}  // namespace vantoro::engine::test_support
