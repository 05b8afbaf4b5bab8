#pragma once
// The error of a lane thread that could not be started, alike on the sending
// and the receiving side.

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// "cannot start a lane thread: " and the system's words from the failed start,
// without the context the thread library added to them.
Error lane_thread_start_error(const Error& start_error);

}  // namespace vantoro::engine
