// Linux system calls behind lane sockets.

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/platform/udp_sys.hpp"

namespace vantoro::engine {

namespace {
// Folds errno into the result, so callers get a count or 0 on success and a negated error such as
// -EAGAIN on failure. It must run straight after the call, before anything else can change errno.
long result_or_errno(long r) {
    return r < 0 ? -static_cast<long>(errno) : r;
}
}  // namespace

int UdpSys::open_udp(int family) {
    return static_cast<int>(
        result_or_errno(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)));
}

int UdpSys::close_fd(int fd) {
    // Linux frees the descriptor even when close reports EINTR, so a failed close must not be
    // repeated.
    return static_cast<int>(result_or_errno(::close(fd)));
}

int UdpSys::bind_to(int fd, const sockaddr* addr, socklen_t len) {
    return static_cast<int>(result_or_errno(::bind(fd, addr, len)));
}

int UdpSys::local_name(int fd, sockaddr* addr, socklen_t* len) {
    // `len` goes both ways: the room in `addr` before the call, the address's real size after it.
    return static_cast<int>(result_or_errno(::getsockname(fd, addr, len)));
}

int UdpSys::set_option(int fd, int level, int name, const void* value, socklen_t len) {
    return static_cast<int>(result_or_errno(::setsockopt(fd, level, name, value, len)));
}

int UdpSys::get_option(int fd, int level, int name, void* value, socklen_t* len) {
    return static_cast<int>(result_or_errno(::getsockopt(fd, level, name, value, len)));
}

long UdpSys::send_message(int fd, const msghdr* msg) {
    return result_or_errno(::sendmsg(fd, msg, MSG_DONTWAIT | MSG_NOSIGNAL));
}

long UdpSys::send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
    return result_or_errno(::sendto(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen));
}

int UdpSys::receive_many(int fd, mmsghdr* msgs, unsigned count) {
    // Returns how many messages were filled, which may be fewer than `count`; an empty queue gives
    // -EAGAIN.
    return static_cast<int>(result_or_errno(::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr)));
}

UdpSys& system_udp() {
    static UdpSys sys;
    return sys;
}

}  // namespace vantoro::engine
