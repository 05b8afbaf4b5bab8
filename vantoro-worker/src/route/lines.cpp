/*
 * Sends the worker's lines to standard error through one function.
 */
#include "vantoro/worker/route/lines.hpp"

#include "vantoro/proto/stderr_line.hpp"

namespace vantoro::desktop {

void print_line(const std::string& line) {
    proto::write_stderr_line(line);
}

}  // namespace vantoro::desktop
