#pragma once
// Waiting for sockets to become ready, behind one narrow interface, so that
// tests can let a wait that finds nothing ready pass on made-up time.

#include <poll.h>
#include <time.h>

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

}  // namespace vantoro::engine
