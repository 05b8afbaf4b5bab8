#pragma once
// How a worker ends when it is told to stop (SIGTERM, as the window stops it
// for a pause, a cancel or a change of lanes): a wire session under way ends
// as a pause ends it, the server told, so that a run started right after it
// finds the link free; then the worker prints its one outcome line, as after
// any other failure, and exits with 1.

#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/contract/outcome.hpp"

namespace vantoro::desktop {

// The stop every wire session of this process runs with.
const engine::SessionStop& worker_session_stop();

// True once the worker was told to stop.
bool worker_stopped();

// What a run that the stop cut short says went wrong.
Error stopped_error();

// A failed outcome of a run the stop cut short says so, whatever the route
// met on its way out, and is no reason to look at the server again. Any
// other outcome is kept.
Outcome after_stop(Outcome outcome);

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
// once.
void watch_stop_signal();

// Writes the outcome line and its line feed to standard output, unless a
// stop already wrote one; a reader that went away changes nothing. Only one
// line is ever written by a process.
void print_outcome_once(const Outcome& outcome);

}  // namespace vantoro::desktop
