/*
 * Exercises the UDP layer under the lanes on real loopback sockets: addresses, receive pools,
 * batched sends and receives, waits, wake-ups, socket options and the kernel's error counters.
 * Each socket is opened on a UdpSys object that its system calls go through, so a test can replace
 * single calls to force an error or move a made-up clock. Most transfers send a burst from one
 * socket and read it back through a pool, whose entries describe single datagrams and are
 * overwritten by the next batch. What a socket learns about offload is kept in the socket itself,
 * so the order of sends on one socket matters.
 */
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/udp_stats.hpp"
#include "support/fake_clock.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/util/clock.hpp"

using namespace vantoro;
using namespace vantoro::engine;

namespace {

// Passes every call through to the kernel except the faults a test sets.
class FaultyUdp : public UdpSys {
  public:
    // Faults are positive errno values, returned negated because that is how UdpSys calls report
    // failure. Zero lets the call through.
    int offload_error = 0;  // error for sends carrying a segment size
    // This one also counts while a socket is being opened: set before open_lane_socket() it leaves
    // the socket without offload, set afterwards it is met only when a send falls back to the
    // option.
    int option_error = 0;   // error for setting the segment size as an option
    int send_error = 0;     // error for every plain send
    // Calls are counted and lengths recorded before the fault is applied, so a refused send shows
    // up just like one that reached the kernel.
    int offload_sends = 0, plain_sends = 0, sockets_opened = 0;
    std::vector<size_t> plain_lengths;

    int open_udp(int family) override {
        ++sockets_opened;
        return UdpSys::open_udp(family);
    }
    long send_message(int fd, const msghdr* msg) override {
        ++offload_sends;
        if (offload_error) return -offload_error;
        return UdpSys::send_message(fd, msg);
    }
    int set_option(int fd, int level, int name, const void* v, socklen_t len) override {
        // Only the segment size is refused. Other options still reach the kernel, so the socket
        // opens normally.
        if (level == SOL_UDP && name == UDP_SEGMENT && option_error) return -option_error;
        return UdpSys::set_option(fd, level, name, v, len);
    }
    long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        ++plain_sends;
        plain_lengths.push_back(len);
        if (send_error) return -send_error;
        return UdpSys::send_to(fd, buf, len, to, tl);
    }
};

struct Pair {
    LaneSocket tx, rx;
    SocketAddress rx_addr;
};

Pair loopback_pair(UdpSys& sys = system_udp()) {
    Pair p;
    // Only the sending socket runs on `sys`; the receiving one stays on the real system, so faults
    // never touch what is read back. `sys` has to outlive the pair.
    p.tx = open_lane_socket(SocketAddress::unspecified(AF_INET), sys).value();
    p.rx = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
    // The port is chosen by the kernel at bind time, so the address can only be asked for
    // afterwards. It comes back as a loopback address that can be sent to, not as the wildcard
    // that was bound.
    p.rx_addr = lane_local_address(p.rx).value();
    return p;
}

// Every datagram waiting on the socket, by length.
std::vector<size_t> drain(LaneSocket& s, size_t datagram = 1500) {
    std::vector<size_t> lens;
    auto pool = alloc_recv_buffers(1, datagram);
    wait_socket_ready(s, false, 200'000'000);
    // Stops after three empty reads in total, each followed by a wait of up to 20 ms, so that a
    // datagram arriving a little late is still counted.
    for (int idle = 0; idle < 3;) {
        size_t n = udp_recv_batch(s, pool).value();
        // `n` counts datagrams, not buffers, so a coalesced run adds one length for each datagram
        // in it.
        for (size_t i = 0; i < n; ++i) lens.push_back(pool.entries[i].len);
        if (n == 0) {
            ++idle;
            wait_socket_ready(s, false, 20'000'000);
        }
    }
    return lens;
}

}  // namespace

TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown;
    } cases[] = {
        {"127.0.0.1:9000", true, "127.0.0.1:9000"},
        {"[::1]:443", true, "[::1]:443"},
        {"[::ffff:10.0.0.1]:1", true, "[::ffff:10.0.0.1]:1"},
        {"[fe80::1%3]:5", true, "[fe80::1%3]:5"},
        {"1.2.3.4", false, ""},
        {"1.2.3.4:65536", false, ""},
        {"[::1]", false, ""},
        {"::1:80", false, ""},
        {"host:80", false, ""},
    };
    for (const auto& c : cases) {
        auto a = SocketAddress::parse(c.text);
        // The cases that must fail have no port, a port above 65535, an IPv6 address without
        // brackets, or a host name, which is not looked up.
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a->to_string(), c.shown);
        }
    }
    // An IPv4 address mapped into IPv6 counts as IPv4-like, although it keeps its IPv6 form when
    // printed.
    EXPECT_TRUE(SocketAddress::parse("[::ffff:10.0.0.1]:1")->is_v4_like());
    EXPECT_EQ(SocketAddress::unspecified(AF_INET6).loopback_if_unspecified().to_string(),
              "[::1]:0");
    EXPECT_EQ(SocketAddress::unspecified(AF_INET).loopback_if_unspecified().to_string(),
              "127.0.0.1:0");
}

TEST(RecvPool, BufferCountStaysWithinOneMebibyte) {
    struct Case {
        uint64_t size;
        size_t count;
    } cases[] = {{1500, 32}, {65535, 16}, {32768, 32}, {32769, 31}, {2'000'000, 1}, {0, 32}};
    // The count is one mebibyte divided by the size, held between 1 and 32. 1'048'576 / 32'769
    // rounds down to 31, 2'000'000 would give 0 and is raised to 1, and 1500 would give 699 and is
    // cut to 32. A size of 0 is taken as 1.
    for (const auto& c : cases) {
        auto pool = alloc_recv_buffers(1, c.size);
        EXPECT_EQ(pool.count, c.count) << c.size;
        EXPECT_EQ(pool.size, c.size ? c.size : 1);
        EXPECT_EQ(pool.filled, 0u);
        EXPECT_FALSE(pool.coalesced);
    }
    // A coalescing socket's runs take buffers of the largest UDP payload.
    auto pool = alloc_recv_buffers(kCoalescedSegments, 1472);
    EXPECT_TRUE(pool.coalesced);
    EXPECT_EQ(pool.size, kCoalescedBufferBytes);
    EXPECT_EQ(pool.count, kRecvPoolBytes / kCoalescedBufferBytes);
    // There are more entries than buffers here, since each buffer may hold a run and every
    // datagram in it needs an entry of its own.
    EXPECT_EQ(pool.entries.size(), pool.count * (kCoalescedBufferBytes / 1472));
}

TEST(UdpReceive, CoalescedBurstsArriveAsSingleDatagrams) {
    auto p = loopback_pair();
    // Without coalescing the datagrams would still arrive, but one to a buffer, and the test would
    // say nothing about splitting runs.
    ASSERT_EQ(p.rx.recv_segments, kCoalescedSegments);
    // Every datagram carries its number in every byte.
    auto numbered = [](std::initializer_list<size_t> lens, uint8_t first) {
        std::vector<uint8_t> out;
        // The number goes up with each length: `a` takes 0 to 4, `b` takes 5 and `c` takes 6 to 8.
        // The datagram at place k of the whole sequence is therefore filled with the byte k.
        for (size_t len : lens) out.insert(out.end(), len, first++);
        return out;
    };
    // Within a burst only the last segment may be shorter than the rest: 4 x 1472 + 1112 = 7000
    // bytes here, and 600 + 600 + 300 = 1500 for `c`.
    auto a = numbered({1472, 1472, 1472, 1472, 1112}, 0);
    auto b = numbered({10}, 5);
    auto c = numbered({600, 600, 300}, 6);
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, a.data(), a.size(), true, 1472));
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, b.data(), b.size(), false, 0));
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, c.data(), c.size(), true, 600));

    // A pool made for one datagram per buffer is made anew for the socket.
    auto pool = alloc_recv_buffers(1, 1500);
    std::vector<std::vector<uint8_t>> got;
    bool ran = false;  // some buffer held a run of datagrams
    ASSERT_TRUE(wait_socket_ready(p.rx, false, 1'000'000'000));
    for (int idle = 0; idle < 3 && got.size() < 9;) {
        size_t n = udp_recv_batch(p.rx, pool).value();
        // `filled` counts buffers and `n` datagrams, so `n` can only be larger if some buffer held
        // more than one.
        ran = ran || n > pool.filled;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(pool.entries[i].from, lane_local_address(p.tx).value());
            // The bytes are copied out because the next batch reuses the pool's buffers.
            got.emplace_back(pool.datagram(i).begin(), pool.datagram(i).end());
        }
        if (n == 0) {
            ++idle;
            wait_socket_ready(p.rx, false, 100'000'000);
        }
    }
    EXPECT_TRUE(pool.coalesced);
    EXPECT_TRUE(ran);
    const std::vector<size_t> lens{1472, 1472, 1472, 1472, 1112, 10, 600, 600, 300};
    ASSERT_EQ(got.size(), lens.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].size(), lens[k]) << k;
        // Checks order and boundaries together: a run cut at the wrong place would give a wrong
        // length or mix two numbers in one datagram.
        EXPECT_EQ(got[k], std::vector<uint8_t>(lens[k], static_cast<uint8_t>(k))) << k;
    }
}

TEST(UdpReceive, SocketRefusingCoalescingReceivesBurstsSplit) {
    class NoCoalescing final : public UdpSys {
      public:
        int set_option(int fd, int level, int name, const void* v, socklen_t len) override {
            // Only coalescing is refused. Opening must still succeed and fall back to one datagram
            // per buffer.
            if (level == SOL_UDP && name == UDP_GRO) return -ENOPROTOOPT;
            return UdpSys::set_option(fd, level, name, v, len);
        }
    } sys;
    auto tx = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
    auto rx = open_lane_socket(SocketAddress::unspecified(AF_INET), sys).value();
    EXPECT_EQ(rx.recv_segments, 1u);
    std::vector<uint8_t> burst(3000, 7);
    ASSERT_TRUE(
        udp_send_batch(tx, lane_local_address(rx).value(), burst.data(), burst.size(), true, 1472));
    // 3000 bytes in segments of 1472 leave a tail of 56. The receiving socket did not ask for
    // runs, so the kernel hands the burst over already split.
    EXPECT_EQ(drain(rx), (std::vector<size_t>{1472, 1472, 56}));
}

TEST(UdpReceive, BatchesOfAtMostThePoolSize) {
    // Single datagrams take a buffer each, coalescing socket or not.
    for (bool coalescing : {false, true}) {
        auto p = loopback_pair();
        // Overrides the field by hand after opening, so that the pool and the receive calls below
        // take the path for single datagrams.
        if (!coalescing) p.rx.recv_segments = 1;
        auto pool = alloc_recv_buffers(p.rx.recv_segments, 1500);
        const size_t full = coalescing ? kRecvPoolBytes / kCoalescedBufferBytes : 32;
        ASSERT_EQ(pool.count, full);
        // An empty socket gives a batch of zero, not an error.
        EXPECT_EQ(udp_recv_batch(p.rx, pool).value(), 0u);
        uint8_t data[100] = {};
        // Sends eight more than one batch can hold. Datagram i is 10 + i bytes long and begins
        // with the byte i, so number 5 must show up as 15 bytes starting with 5.
        for (size_t i = 0; i < full + 8; ++i) {
            data[0] = static_cast<uint8_t>(i);
            ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, data, 10 + i, false, 0));
        }
        ASSERT_TRUE(wait_socket_ready(p.rx, false, 1'000'000'000));
        EXPECT_EQ(udp_recv_batch(p.rx, pool).value(), full);
        EXPECT_EQ(pool.filled, full);
        EXPECT_EQ(pool.entries[5].len, 15u);
        EXPECT_EQ(pool.datagram(5)[0], 5);
        EXPECT_EQ(pool.entries[0].from, lane_local_address(p.tx).value());
        EXPECT_EQ(udp_recv_batch(p.rx, pool).value(), 8u);
        // The second batch starts again at entry 0, so its entry 7 is the last datagram sent:
        // number 39 when a batch holds 32.
        EXPECT_EQ(pool.datagram(7)[0], full + 7);
        EXPECT_EQ(udp_recv_batch(p.rx, pool).value(), 0u);
    }
}

TEST(UdpSend, OffloadedBurstArrivesAsSegments) {
    FaultyUdp sys;
    auto p = loopback_pair(sys);
    // The counts below only make sense if the socket starts out with offload.
    ASSERT_EQ(p.tx.max_segments, kMaxOffloadSegments);
    std::vector<uint8_t> burst(7000, 0xab);
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, burst.data(), burst.size(), true, 1472));
    // One call carried all five segments, and no plain send was needed beside it.
    EXPECT_EQ(sys.offload_sends, 1);
    EXPECT_EQ(sys.plain_sends, 0);
    EXPECT_EQ(drain(p.rx), (std::vector<size_t>{1472, 1472, 1472, 1472, 1112}));
    EXPECT_FALSE(p.tx.uso_refused);

    // A burst no longer than one segment is one plain datagram.
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, burst.data(), 1472, true, 1472));
    EXPECT_EQ(sys.offload_sends, 1);
    EXPECT_EQ(sys.plain_sends, 1);
    EXPECT_EQ(drain(p.rx), (std::vector<size_t>{1472}));
}

TEST(UdpSend, RefusedOffloadFallsBackForGood) {
    for (int err : {EINVAL, EIO, EOPNOTSUPP, ENOPROTOOPT, EMSGSIZE}) {
        FaultyUdp sys;
        auto p = loopback_pair(sys);
        // Set only after the sockets are open, so the sender still believes in offload and has to
        // find out from the failing send.
        sys.offload_error = err;
        sys.option_error = err;
        std::vector<uint8_t> burst(7000, 1);
        ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, burst.data(), burst.size(), true, 1472));
        EXPECT_TRUE(p.tx.uso_refused) << err;
        // The refusal is remembered in the socket: from here on it takes one segment per call.
        EXPECT_EQ(p.tx.max_segments, 1u);
        EXPECT_EQ(sys.offload_sends, 1);
        // The option was refused too, so the whole burst never went out in one call.
        EXPECT_EQ(sys.plain_lengths, (std::vector<size_t>{1472, 1472, 1472, 1472, 1112}));
        EXPECT_EQ(drain(p.rx), (std::vector<size_t>{1472, 1472, 1472, 1472, 1112}));

        // Later bursts never try the offload again, even once it would work.
        sys.offload_error = sys.option_error = 0;
        // The faults are gone by now, so an unchanged offload count can only come from what the
        // socket remembered.
        ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, burst.data(), 3000, true, 1472));
        EXPECT_EQ(sys.offload_sends, 1);
        EXPECT_EQ(drain(p.rx), (std::vector<size_t>{1472, 1472, 56}));
    }
}

TEST(UdpSend, OffloadRefusedAsControlMessageWorksAsOption) {
    FaultyUdp sys;
    auto p = loopback_pair(sys);
    sys.offload_error = EINVAL;  // the control message is refused, the option is taken
    std::vector<uint8_t> burst(3000, 2);
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, burst.data(), burst.size(), true, 1472));
    EXPECT_FALSE(p.tx.uso_refused);
    // A single plain send of all 3000 bytes shows that the kernel did the splitting, told by the
    // socket option. Had the sender split the burst itself, three lengths would be listed.
    EXPECT_EQ(sys.plain_lengths, (std::vector<size_t>{3000}));
    EXPECT_EQ(drain(p.rx), (std::vector<size_t>{1472, 1472, 56}));
}

TEST(UdpSend, ErrorClasses) {
    FaultyUdp sys;
    auto p = loopback_pair(sys);
    uint8_t d[64] = {};

    sys.send_error = ENOBUFS;  // dropped, counted, not an error
    EXPECT_TRUE(udp_send_batch(p.tx, p.rx_addr, d, sizeof d, false, 0));
    EXPECT_TRUE(udp_send_plain(p.tx, p.rx_addr, d, sizeof d, 16));
    // One datagram from the first call and 64 / 16 = 4 from the second, each dropped and counted.
    EXPECT_EQ(p.tx.nobufs, 5u);

    sys.send_error = ECONNREFUSED;  // a report about an earlier datagram
    EXPECT_TRUE(udp_send_batch(p.tx, p.rx_addr, d, sizeof d, false, 0));

    sys.send_error = EMSGSIZE;
    auto r = udp_send_batch(p.tx, p.rx_addr, d, sizeof d, false, 0);
    ASSERT_FALSE(r);
    // The text and the number 90 are those Linux gives for EMSGSIZE.
    EXPECT_EQ(r.error().to_string(),
              "UDP send to " + p.rx_addr.to_string() + " failed: Message too long (os error 90)");
    EXPECT_TRUE(is_datagram_too_large(r.error()));
    // Added context must not hide the cause, and the same words without the system error behind
    // them must not count. Callers can therefore rely on this test instead of comparing messages.
    EXPECT_TRUE(is_datagram_too_large(r.error().context("hello")));
    EXPECT_FALSE(is_datagram_too_large(Error("Message too long")));

    sys.send_error = EACCES;
    // The list still holds the lengths of the earlier sends, which would spoil the count below.
    sys.plain_lengths.clear();
    r = udp_send_plain(p.tx, p.rx_addr, d, sizeof d, 16);
    ASSERT_FALSE(r);
    // Four datagrams of 16 bytes were due, and the first failure ends the call.
    EXPECT_EQ(sys.plain_lengths.size(), 1u);  // nothing after the failed datagram
}

TEST(UdpSend, BlockedSendGivesUpAfterTwoSeconds) {
    // A send buffer that never drains, on made-up time: every send would
    // block and every wait for room passes its whole time-out at once.
    class FullSendBuffer final : public UdpSys {
      public:
        long send_to(int, const void*, size_t, const sockaddr*, socklen_t) override {
            ++sends;
            return -EAGAIN;
        }
        int wait_ready(pollfd*, nfds_t, const timespec* timeout) override {
            // Moves the clock by the whole time-out and reports nothing ready, as a wait that ran
            // out would. No real time passes.
            clock.advance(static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                          static_cast<uint64_t>(timeout->tv_nsec));
            return 0;
        }
        test_time::FakeClock clock;
        int sends = 0;
    } sys;
    auto p = loopback_pair(sys);
    // The deadline must be measured on the clock that the waits move. On the real clock almost no
    // time would pass between attempts, and the sender would go on trying for two real seconds.
    p.tx.clock = &sys.clock;
    uint8_t d[8] = {};
    uint64_t t0 = sys.clock.now_ns();
    auto r = udp_send_batch(p.tx, p.rx_addr, d, sizeof d, false, 0);
    uint64_t took = sys.clock.now_ns() - t0;
    ASSERT_FALSE(r);
    EXPECT_GT(sys.sends, 1);  // tried again after waiting for room
    EXPECT_EQ(r.error().to_string(), "UDP send blocked for 2 s");
    EXPECT_GE(took, kSendDeadlineNs);
    // The last wait may run past the deadline, so up to two seconds more are allowed.
    EXPECT_LT(took, kSendDeadlineNs + 2'000'000'000);
}

TEST(UdpWake, EmptyDatagramWakesAWaitingSocket) {
    FaultyUdp sys;
    // With no address to wake the call succeeds and does not even open a socket to send from.
    EXPECT_TRUE(wake_lane_sockets({}, sys));
    EXPECT_EQ(sys.sockets_opened, 0);

    for (int family : {AF_INET, AF_INET6}) {
        auto a = open_lane_socket(SocketAddress::unspecified(family)).value();
        auto b = open_lane_socket(SocketAddress::unspecified(family)).value();
        std::vector<SocketAddress> addrs{lane_local_address(a).value(),
                                         lane_local_address(b).value()};
        EXPECT_EQ(addrs[0].is_v4(), family == AF_INET);
        ASSERT_TRUE(wake_lane_sockets(addrs, sys));
        for (auto* s : {&a, &b}) {
            uint64_t t0 = mono_now_ns();
            // The wait would last five seconds by itself, so returning within one shows that the
            // wake-up ended it.
            wait_lane_socket(*s, 5'000'000'000);
            EXPECT_LT(mono_now_ns() - t0, 1'000'000'000u);
            auto pool = alloc_recv_buffers(1, 1500);
            // The empty datagram stays queued after the wake-up and is read as one entry of length
            // 0. That is not the same as a batch of zero, so readers have to expect it.
            ASSERT_EQ(udp_recv_batch(*s, pool).value(), 1u);
            EXPECT_EQ(pool.entries[0].len, 0u);
        }
    }
}

TEST(UdpWait, TimesOutOrReportsReadiness) {
    auto p = loopback_pair();
    uint64_t t0 = mono_now_ns();
    EXPECT_FALSE(wait_socket_ready(p.rx, false, 3'000'000));
    uint64_t took = mono_now_ns() - t0;
    EXPECT_GE(took, 3'000'000u);
    // The upper bound is wide so that a busy machine does not fail the test.
    EXPECT_LT(took, 1'000'000'000u);
    // With `true` the wait is for room to send, which an idle socket has straight away.
    EXPECT_TRUE(wait_socket_ready(p.tx, true, 3'000'000));
    uint8_t d[1] = {};
    ASSERT_TRUE(udp_send_batch(p.tx, p.rx_addr, d, 1, false, 0));
    EXPECT_TRUE(wait_socket_ready(p.rx, false, 1'000'000'000));

    // A sub-millisecond wait is not rounded up to whole milliseconds.
    auto idle = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
    t0 = mono_now_ns();
    EXPECT_FALSE(wait_socket_ready(idle, false, 200'000));
    // 200'000 ns is 0.2 ms. Cut down to whole milliseconds it would be 0, the wait would return at
    // once, and this bound would fail.
    EXPECT_GE(mono_now_ns() - t0, 200'000u);
}

TEST(LaneSocket, OpensWithOptionsAndBuffers) {
    for (int family : {AF_INET, AF_INET6}) {
        auto s = open_lane_socket(SocketAddress::unspecified(family));
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(s->max_segments, kMaxOffloadSegments);
        EXPECT_EQ(s->recv_segments, kCoalescedSegments);
        EXPECT_FALSE(s->uso_refused);
        EXPECT_EQ(s->nobufs, 0u);
        // Without privileges the kernel may grant less than was asked for, so here the sizes only
        // have to be above zero.
        EXPECT_GT(s->sndbuf_granted, 0);
        EXPECT_GT(s->rcvbuf_granted, 0);
        auto local = lane_local_address(*s).value();
        // Port 0 was asked for, so a non-zero port shows that the bind took place.
        EXPECT_NE(local.port(), 0);
        EXPECT_FALSE(local.is_unspecified());
        // Don't-fragment: a datagram above the loopback's MTU is refused, not split.
        int mtu_mode = 0;
        socklen_t len = sizeof mtu_mode;
        if (family == AF_INET) {
            ASSERT_EQ(getsockopt(s->handle, IPPROTO_IP, IP_MTU_DISCOVER, &mtu_mode, &len), 0);
            EXPECT_EQ(mtu_mode, IP_PMTUDISC_DO);
        } else {
            int v6only = 1;
            // getsockopt() reads the length as well as writing it, so it is set again for this
            // variable.
            len = sizeof v6only;
            ASSERT_EQ(getsockopt(s->handle, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
            // With this off, an IPv6 socket also serves IPv4 peers, through mapped addresses.
            EXPECT_EQ(v6only, 0);
        }
    }
    // Run as root the forced sizes pass the system's cap.
    if (geteuid() == 0) {
        auto s = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
        EXPECT_EQ(s.sndbuf_granted, kLaneSendBuffer);
        EXPECT_EQ(s.rcvbuf_granted, kLaneReceiveBuffer);
    }
}

TEST(LaneSocket, NoOffloadWhenTheSegmentOptionIsRefused) {
    FaultyUdp sys;
    // Set before opening, unlike in the send tests, so the socket finds out at once and starts
    // with one segment per call.
    sys.option_error = ENOPROTOOPT;
    auto s = open_lane_socket(SocketAddress::unspecified(AF_INET), sys).value();
    EXPECT_EQ(s.max_segments, 1u);
}

TEST(LaneSocket, BindFailureNamesTheAddress) {
    auto a = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
    auto taken = lane_local_address(a).value();
    // Zeroed, this is the wildcard address 0.0.0.0. `a` holds the same port on the wildcard, so
    // the second bind must collide.
    in_addr any{};
    auto r = open_lane_socket(SocketAddress::v4(any, taken.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot bind UDP 0.0.0.0:" + std::to_string(taken.port()) +
                                         ": Address already in use (os error 98)");
}

TEST(UdpStats, ReadsTheKernelCounters) {
    // The IPv4 counter is found by its column name: InErrors is the third name and 17 the third
    // value. The UdpLite lines carry 99 under the same name, so a match on "Udp" without the colon
    // could pick the wrong row.
    const char* snmp =
        "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors\n"
        "Udp: 26 0 17 27 3\n"
        "UdpLite: InDatagrams NoPorts InErrors\nUdpLite: 0 0 99\n";
    EXPECT_EQ(udp_in_errors_v4(snmp), 17u);
    // The IPv6 text has one name and value to a line, separated by any mix of spaces and tabs.
    EXPECT_EQ(udp_in_errors_v6("Udp6InDatagrams  \t5\nUdp6InErrors \t 4\n"), 4u);
    // Text without the counter reads as 0 rather than as an error, so callers cannot tell a
    // missing counter from one that never counted.
    EXPECT_EQ(udp_in_errors_v4(""), 0u);
    EXPECT_EQ(udp_in_errors_v6("garbage"), 0u);
    (void)udp_receive_errors();
}
