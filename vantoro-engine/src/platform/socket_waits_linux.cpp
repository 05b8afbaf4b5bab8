// Linux waits for socket readiness.

#include <cerrno>

#include "vantoro/engine/platform/socket_waits.hpp"

namespace vantoro::engine {

int SocketWaits::wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) {
    const int r = ::ppoll(fds, count, timeout, nullptr);
    // 0 means the timeout passed; a signal that ends the wait early comes back as -EINTR.
    return r < 0 ? -errno : r;
}

SocketWaits& system_waits() {
    static SocketWaits waits;
    return waits;
}

}  // namespace vantoro::engine
