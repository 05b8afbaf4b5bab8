/*
 * Turns a failed thread start into one message, preferring the first operating-system link over
 * the full error text.
 */
#include "util/lane_thread_error.hpp"

namespace vantoro::engine {

Error lane_thread_start_error(const Error& start_error) {
    for (const auto& l : start_error.links())
        if (l.kind == Error::Kind::Os) return Error("cannot start a lane thread: " + l.message);
    return Error("cannot start a lane thread: " + start_error.to_string());
}

}  // namespace vantoro::engine
