#pragma once
// What a lane does to its own thread when it starts, and the error of one that
// could not be started.

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// "cannot start a lane thread: " and the system's words from the failed start,
// without the context the thread library added to them.
Error lane_thread_start_error(const Error& start_error);

// Raises the calling thread to the highest priority the process may take (a
// refusal is ignored) and asks for the finest timer precision, so that waits
// shorter than a millisecond end on time.
void raise_lane_thread_priority();

}  // namespace vantoro::engine
