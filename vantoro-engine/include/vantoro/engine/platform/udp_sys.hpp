#pragma once
// The system calls behind a lane socket, behind one narrow interface so tests can
// refuse or fail any of them (for example a send-offload refusal). Every call
// returns its result, or minus the error number; none of them touches errno's
// meaning for the caller.

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "vantoro/engine/platform/socket_waits.hpp"

namespace vantoro::engine {

class UdpSys : public SocketWaits {
  public:
    // A non-blocking, close-on-exec UDP socket of the family: the descriptor.
    virtual int open_udp(int family);
    virtual int close_fd(int fd);
    virtual int bind_to(int fd, const sockaddr* addr, socklen_t len);
    virtual int local_name(int fd, sockaddr* addr, socklen_t* len);
    virtual int set_option(int fd, int level, int name, const void* value, socklen_t len);
    virtual int get_option(int fd, int level, int name, void* value, socklen_t* len);
    // One datagram (or an offloaded burst when the message carries a segment size).
    virtual long send_message(int fd, const msghdr* msg);
    virtual long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tolen);
    // Up to `count` datagrams without waiting: how many arrived.
    virtual int receive_many(int fd, mmsghdr* msgs, unsigned count);
    // Waiting for readiness is the inherited wait_ready.
};

// The calls as the kernel answers them; shared by every lane socket.
UdpSys& system_udp();

}  // namespace vantoro::engine
