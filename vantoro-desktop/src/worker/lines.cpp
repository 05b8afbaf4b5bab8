/*
 * Builds newline-ended lines whose prefix tells lane counts, routes and plain notes apart, and
 * writes a finished line to standard error as it is given.
 */
#include "vantoro/desktop/worker/lines.hpp"

#include "vantoro/proto/stderr_line.hpp"

namespace vantoro::desktop {

std::string lanes_line(uint64_t lanes, std::string_view reason) {
    return "vantoro-lanes: " + std::to_string(lanes) + " " + std::string(reason) + "\n";
}

std::string route_line(std::string_view route) {
    return "vantoro-route: " + std::string(route) + "\n";
}

std::string note_line(std::string_view text) {
    return "vantoro: " + std::string(text) + "\n";
}

void print_line(const std::string& line) {
    proto::write_stderr_line(line);
}

}  // namespace vantoro::desktop
