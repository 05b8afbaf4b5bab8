#pragma once
// A loopback socket of `type` bound to a free port and never answered: a UDP
// one is silent; a TCP one refuses every connection, or, when listening, takes
// connections into its backlog (room for a full set of 64 streams) and says
// nothing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "vantoro/engine/net/socket_address.hpp"

namespace vantoro::engine::test_support {

class QuietPort {
  public:
    explicit QuietPort(int type, bool listening = false)
        : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd_, 128), 0);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    QuietPort(const QuietPort&) = delete;
    QuietPort& operator=(const QuietPort&) = delete;
    ~QuietPort() { ::close(fd_); }

    SocketAddress address() const { return SocketAddress::loopback_v4(port_); }
    // A listening port: whether a connection was offered to it.
    bool offered() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    int fd_;
    uint16_t port_ = 0;
};

// A loopback TCP port whose queue of connections is full: the kernel drops
// further connection requests, so a connect to it never completes.
class FullTcpQueue {
  public:
    FullTcpQueue()
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);  // room for one connection
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        pollfd queued{listener_, POLLIN, 0};
        EXPECT_EQ(::poll(&queued, 1, 10'000), 1);  // the filler is queued: the queue is full
    }
    FullTcpQueue(const FullTcpQueue&) = delete;
    FullTcpQueue& operator=(const FullTcpQueue&) = delete;
    ~FullTcpQueue() {
        ::close(filler_);
        ::close(listener_);
    }

    SocketAddress address() const { return SocketAddress::loopback_v4(port_); }

  private:
    int listener_;
    int filler_;
    uint16_t port_ = 0;
};

}  // namespace vantoro::engine::test_support
