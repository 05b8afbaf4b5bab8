#include "vantoro/engine/stream/connect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vantoro/util/clock.hpp"

namespace vantoro::engine {
namespace {

constexpr uint32_t kHandshakeTimeoutMs = 30'000;
// How often a connect that may be given up looks at its flag.
constexpr uint64_t kGiveUpCheckNs = 50'000'000;

// Waits for a non-blocking connect to finish within the time limit, measured
// on `clock`; the connection's own error, ETIMEDOUT, or ECANCELED once
// `give_up` is set.
int finish_connect(int fd, uint32_t timeout_ms, SocketWaits& waits, Clock& clock,
                   const std::atomic<bool>* give_up) {
    const uint64_t deadline = clock.now_ns() + uint64_t{timeout_ms} * 1'000'000;
    for (;;) {
        if (give_up && give_up->load()) return ECANCELED;
        const uint64_t now = clock.now_ns();
        if (now >= deadline) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        uint64_t left = deadline - now;
        if (give_up) left = std::min(left, kGiveUpCheckNs);
        const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                            static_cast<long>(left % 1'000'000'000)};
        const int rc = waits.wait_ready(&p, 1, &wait);
        if (rc < 0) {
            if (rc == -EINTR) continue;
            return -rc;
        }
        if (rc == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

Result<StreamSocketPtr> connect_tcp_stream(const SocketAddress& addr, uint32_t timeout_ms,
                                           SocketWaits& waits, Clock& clock,
                                           const std::atomic<bool>* give_up) {
    const std::string context = "cannot connect TCP " + addr.to_string();
    const int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_os(context, errno);
    auto socket = std::make_shared<StreamSocket>(fd);  // closes the descriptor on every failure
    int err = 0;
    if (::connect(fd, addr.raw(), addr.raw_len()) != 0) {
        err = errno == EINPROGRESS ? finish_connect(fd, timeout_ms, waits, clock, give_up) : errno;
    }
    if (err != 0) return fail_os(context, err);
    // Back to blocking: the stream stages wait in reads and writes with time-outs.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_os(errno);
    VT_TRY(socket->set_receive_timeout_ms(kHandshakeTimeoutMs));
    return socket;
}

}  // namespace vantoro::engine
