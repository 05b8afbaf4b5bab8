#pragma once
// What a lane does to its own thread when it starts.

namespace vantoro::engine {

// Raises the calling thread to the highest priority the process may take (a
// refusal is ignored) and asks for the finest timer precision, so that waits
// shorter than a millisecond end on time.
void raise_lane_thread_priority();

}  // namespace vantoro::engine
