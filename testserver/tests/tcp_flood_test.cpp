// The TCP transfer port under a flood of connections that never send their
// record: it holds only so many at once, so the UDP port keeps the
// descriptors it needs to answer hellos, and when the process runs out of
// descriptors it waits instead of spinning on a port it cannot serve.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client_hello.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "vantoro/testserver/tcp_server.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/clock.hpp"

using namespace vantoro;
using namespace vantoro::testserver;
using testserver::test_support::seal_client_hello;
using testserver::test_support::send_hello;

namespace {

int socket_to(const engine::SocketAddress& addr, bool connect_now = true) {
    const int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect_now && ::connect(fd, addr.raw(), addr.raw_len()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int highest_open_fd() {
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(d);
    }
    return highest;
}

struct Closer {
    std::vector<int> fds;
    ~Closer() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Leaves the process exactly `free` descriptors (every free number below the
// highest one in use is taken) until restored.
class FreeDescriptors {
  public:
    explicit FreeDescriptors(rlim_t free) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 1);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(0)) >= 0;) holes_.fds.push_back(fd);
        low.rlim_cur += free;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~FreeDescriptors() { restore(); }
    void restore() {
        if (restored_) return;
        restored_ = true;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0);
    }

  private:
    rlimit old_{};
    Closer holes_;
    bool restored_ = false;
};

}  // namespace

TEST(TcpFlood, PendingConnectionsAreCapped) {
    TcpServer::Options o;
    o.max_pending = 8;
    auto server = TcpServer::start(o).value();
    Closer clients;
    for (int i = 0; i < 20; ++i) clients.fds.push_back(socket_to(server->address()));
    ASSERT_TRUE(test_time::eventually([&] { return server->connections_accepted() == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server->connections_accepted(), 8u);
    // Room again as soon as connections under way go.
    for (int i = 0; i < 8; ++i) {
        ::close(clients.fds[i]);
        clients.fds[i] = -1;
    }
    EXPECT_TRUE(test_time::eventually([&] { return server->connections_accepted() == 16; }));
}

TEST(TcpFlood, RunningOutOfDescriptorsDoesNotSpin) {
    TcpServer::Options o;
    auto server = TcpServer::start(o).value();
    Closer clients;
    // The client sockets exist before the limit drops; connecting needs none.
    for (int i = 0; i < 16; ++i) {
        clients.fds.push_back(socket_to(server->address(), false));
        ASSERT_GE(clients.fds.back(), 0);
    }
    FreeDescriptors none(0);

    const auto addr = server->address();
    for (int fd : clients.fds) ASSERT_EQ(::connect(fd, addr.raw(), addr.raw_len()), 0);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double used = process_cpu_seconds() - before;
    const uint64_t accepted_while_full = server->connections_accepted();
    none.restore();

    EXPECT_EQ(accepted_while_full, 0u);
    // Waiting costs a few wake-ups; a spinning loop takes a share of a core
    // even on a loaded machine.
    EXPECT_LT(used, 0.05) << "the accept loop spun while no descriptor was free";
    // With descriptors back, the waiting connections are taken.
    EXPECT_TRUE(test_time::eventually([&] { return server->connections_accepted() == 16; }));
}

TEST(TcpFlood, UdpHellosAreAnsweredWhileAFloodWaits) {
    engine::test_support::ScratchDir dir;
    engine::test_support::write_file(dir / "served.bin",
                                     engine::test_support::random_bytes(1000, 3));
    TransferServer::Options o;
    o.tcp.max_pending = 8;
    auto server = TransferServer::start(o).value();
    TransferSpec spec;
    spec.path = dir / "served.bin";
    const TransferTicket ticket = server->issue(spec);
    const auto hello = seal_client_hello(ticket.wire_secret, ticket.ids[0], "flooded");

    // Every socket of the test exists before the process is left 24 free
    // descriptors: more than the pending connections take, fewer than the flood.
    Closer clients;
    for (int i = 0; i < 64; ++i) {
        clients.fds.push_back(socket_to(ticket.tcp, false));
        ASSERT_GE(clients.fds.back(), 0);
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    clients.fds.push_back(udp);
    FreeDescriptors few(24);

    for (size_t i = 0; i + 1 < clients.fds.size(); ++i)
        ASSERT_EQ(::connect(clients.fds[i], ticket.tcp.raw(), ticket.tcp.raw_len()), 0);
    const bool flood_taken = test_time::eventually(
        [&] { return server->tcp().connections_accepted() == o.tcp.max_pending; });
    ASSERT_TRUE(send_hello(udp, hello, ticket.udp));
    const bool answered = test_time::eventually([&] { return server->udp().replies_sent() == 1; });
    few.restore();

    EXPECT_TRUE(flood_taken) << server->tcp().connections_accepted() << " connections taken";
    EXPECT_TRUE(answered) << "the hello went unanswered";
}
