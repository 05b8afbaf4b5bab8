#pragma once
// How a worker ends when it is told to stop (SIGTERM, as the window stops it
// for a pause, a cancel or a change of lanes): a wire session under way ends
// as a pause ends it, the server told, so that a run started right after it
// finds the link free; then the process ends.

#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

// The stop every wire session of this process runs with.
const engine::SessionStop& worker_session_stop();

// Marks a wire session under way for its lifetime: a stop waits for it to
// end, up to the grace the window gives a stopped worker.
class SessionUnderWay {
  public:
    SessionUnderWay();
    ~SessionUnderWay();
    SessionUnderWay(const SessionUnderWay&) = delete;
    SessionUnderWay& operator=(const SessionUnderWay&) = delete;
};

// Starts the thread that ends the process on SIGTERM as above, and hands it
// the signal. When that thread cannot start, SIGTERM ends the process at
// once, as it did before.
void watch_stop_signal();

// Ends the process as a stop does.
[[noreturn]] void end_stopped_worker();

}  // namespace vantoro::desktop
