#pragma once
// Waiting for sockets to become ready, behind one narrow interface, so that
// tests can let a wait that finds nothing ready pass on made-up time.

#include <poll.h>
#include <time.h>

#include <cstdint>

namespace vantoro::engine {

class SocketWaits {
  public:
    virtual ~SocketWaits() = default;
    // Waits for the events; a null time-out waits without limit. The ready
    // count, or minus the error number.
    virtual int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout);
};

// The waits as the kernel answers them; shared.
SocketWaits& system_waits();

// Lets `ns` pass in a wait on no socket: a sleep that made-up waits can let
// pass at once. A signal may end it early.
inline void pause_through(SocketWaits& waits, uint64_t ns) {
    const timespec t{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    (void)waits.wait_ready(nullptr, 0, &t);
}

}  // namespace vantoro::engine
