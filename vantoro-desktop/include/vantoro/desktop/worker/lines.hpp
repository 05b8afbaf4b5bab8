#pragma once
// The progress lines a worker prints on standard error for the window
// process to read: each one whole, with its line feed, in one write.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantoro::desktop {

// "vantoro-lanes: " count " " reason; the reason may be empty.
std::string lanes_line(uint64_t lanes, std::string_view reason);
// "vantoro-route: " route.
std::string route_line(std::string_view route);
// "vantoro: " text, a note meant for people.
std::string note_line(std::string_view text);

// Writes one line under the process's standard-error lock.
void print_line(const std::string& line);

}  // namespace vantoro::desktop
