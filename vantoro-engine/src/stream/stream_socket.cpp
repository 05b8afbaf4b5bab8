/*
 * Wraps a connected socket descriptor in blocking calls that move whole buffers or fail. Reads and
 * writes loop over partial transfers, and a timeout set on the socket surfaces as an operating
 * system error from those loops.
 */
#include "vantoro/engine/stream/stream_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace vantoro::engine {
namespace {

Result<void> set_timeout(int fd, int option, uint32_t ms) {
    timeval tv{};
    // The time is split because tv_usec must stay below one million: 1500 ms becomes 1 s and
    // 500'000 µs.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail_os(errno);
    return {};
}

}  // namespace

StreamSocket::~StreamSocket() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> StreamSocket::read_exact(std::span<uint8_t> out) {
    size_t got = 0;
    // An empty span succeeds without a call, so a recv result of 0 can only mean that the other
    // side closed.
    while (got < out.size()) {
        const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return fail("connection closed by the other side");
        } else if (errno != EINTR) {
            return fail_os(errno);
        }
    }
    return {};
}

Result<void> StreamSocket::write_all(std::span<const uint8_t> data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0) {
            return fail_os(EIO);
        } else if (errno != EINTR) {
            return fail_os(errno);
        }
    }
    return {};
}

Result<void> StreamSocket::set_receive_timeout_ms(uint32_t ms) {
    return set_timeout(fd_, SO_RCVTIMEO, ms);
}

Result<void> StreamSocket::set_send_timeout_ms(uint32_t ms) {
    return set_timeout(fd_, SO_SNDTIMEO, ms);
}

void StreamSocket::shutdown_both() {
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vantoro::engine
