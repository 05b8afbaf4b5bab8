#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/idle_skipping_udp.hpp"
#include "support/quiet_port.hpp"
#include "vantoro/engine/stream/connect.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {
namespace {

// A listening loopback socket of the given family and its address.
std::pair<int, SocketAddress> listen_on(int family) {
    const SocketAddress any =
        family == AF_INET ? SocketAddress::loopback_v4(0) : SocketAddress::loopback_v6(0);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, any.raw(), any.raw_len()), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    return {fd, *SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&ss), len)};
}

TEST(ConnectTcpStream, ConnectsOverBothFamilies) {
    for (int family : {AF_INET, AF_INET6}) {
        auto [listener, addr] = listen_on(family);
        auto s = connect_tcp_stream(addr);
        ASSERT_TRUE(s) << s.error().to_string();
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        const uint8_t hello[4] = {'V', 'T', 'S', '1'};
        ASSERT_TRUE((*s)->write_all(hello));
        uint8_t got[4] = {};
        ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
        // The handshake's receive time-out is in place.
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(::getsockopt((*s)->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 30);
        ::close(peer);
        ::close(listener);
    }
}

TEST(ConnectTcpStream, RefusedConnection) {
    auto [listener, addr] = listen_on(AF_INET);
    ::close(listener);  // nothing listens on the port now
    auto s = connect_tcp_stream(addr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cannot connect TCP " + addr.to_string());
    EXPECT_EQ(s.error().os_code(), ECONNREFUSED);
}

// A connect that never completes is given up once the time-out passed on
// the connect's clock, here made-up time that a wait finding nothing passes.
TEST(ConnectTcpStream, AConnectThatNeverCompletesTimesOut) {
    test_support::FullTcpQueue full;
    test_support::IdleSkippingUdp waits;
    const uint64_t start = waits.clock.now_ns();
    auto s = connect_tcp_stream(full.address(), kTcpConnectTimeoutMs, waits, waits.clock);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cannot connect TCP " + full.address().to_string());
    EXPECT_EQ(s.error().os_code(), ETIMEDOUT);
    EXPECT_GE(waits.clock.now_ns() - start, uint64_t{kTcpConnectTimeoutMs} * kMs);
}

}  // namespace
}  // namespace vantoro::engine
