/*
 * Exercises udp_hello, the exchange that opens a lane over UDP, against a real loopback socket but
 * on made-up time. Each exchange test starts a Responder, whose thread opens hellos and answers
 * them as the test's policy says, and a FakeTimeUdp, which sends the client's datagrams and moves
 * a fake clock when a wait goes unanswered. The two are tied by counts: time normally moves once
 * the Responder has handled as many hellos as were sent, so it must be built first and outlive the
 * FakeTimeUdp. The last test uses neither and compares sealed bytes with what a Python script
 * makes of the same inputs.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <cstdio>
#include <filesystem>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "conn/hello.hpp"
#include "support/fake_clock.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/time_units.hpp"
#include "vantoro/version/identity.hpp"

using namespace vantoro;
using namespace vantoro::engine;

namespace {

// Both ends call this instead of sharing a value, so it must give the same bytes each time: 1, 4,
// 7 and so on.
proto::Secret secret() {
    proto::Secret s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 3 + 1);
    return s;
}

struct HelloSeen {
    size_t size;
    uint64_t pn;
    proto::Nonce nonce;
    std::string json;
};

// What the responder does with the n-th hello (from 0).
struct Answer {
    // Has to stay the first member: tests write Answer{false} or Answer{i == 4} to set it by
    // position.
    bool reply = true;
    size_t size = 0;       // 0: as long as the hello
    uint32_t conn_id = 0;  // 0: the hello's
    std::string body = R"({"ids":[7],"feat":["until","checkprog"]})";
    bool data_first = false;  // send a data datagram before the reply
    size_t after_hellos = 0;  // hold the reply until this many hellos have arrived
};

class Responder {
  public:
    explicit Responder(int family, std::function<Answer(size_t, const HelloSeen&)> policy)
        : policy_(std::move(policy)) {
        sock_ = open_lane_socket(SocketAddress::unspecified(family)).value();
        addr_ = lane_local_address(sock_).value();
        // Started last, once the socket and address are set, because run() uses the socket from
        // its first step.
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        // run() looks at the flag once per round, and a round waits at most about 10 ms for a
        // datagram, so the join is short.
        stop_ = true;
        thread_.join();
    }
    SocketAddress addr() const { return addr_; }
    std::vector<HelloSeen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // How many hellos it has dealt with: replied to, held or passed over.
    size_t handled() const { return handled_.load(); }

  private:
    void run() {
        auto pool = alloc_recv_buffers(1, 2000);
        proto::Nonce server_nonce{};
        // One server nonce for the Responder's whole life. As a client also keeps its nonce while
        // re-sending, replies to different hellos of one exchange lead to the same session master.
        proto::random_bytes(server_nonce);
        while (!stop_) {
            wait_lane_socket(sock_, 10 * kMs);
            size_t n = udp_recv_batch(sock_, pool).value();
            for (size_t i = 0; i < n; ++i) {
                std::span<const uint8_t> d = pool.datagram(i);
                auto hello = proto::open_hello(secret(), d);
                // A datagram that does not open as a hello is not counted in handled_, so a
                // FakeTimeUdp that sent one would wait until its real-time guard runs out.
                if (!hello) continue;
                HelloSeen s{d.size(), hello->pn, hello->client_nonce, hello->json};
                size_t index;
                {
                    // The lock covers just the record, which the test thread may copy through
                    // seen(). The policy runs after it is released.
                    std::lock_guard lk(mu_);
                    index = seen_.size();
                    seen_.push_back(s);
                }
                Answer a = policy_(index, s);
                auto to = pool.entries[i].from;
                // The data datagram carries the hello's own connection id, so the client cannot
                // pass it over as another lane's.
                if (a.reply && a.data_first) {
                    std::vector<uint8_t> data(1300, 0);
                    proto::encode_header({0, hello->conn_id, 3, 1}, data);
                    (void)udp_send_batch(sock_, to, data.data(), data.size(), false, 0);
                }
                if (a.reply) {
                    auto master =
                        proto::session_master(secret(), hello->client_nonce, server_nonce);
                    // Replies go through held_ even when due at once, so there is one sending
                    // path. Each echoes the packet number of its hello, and its length too unless
                    // the policy sets another.
                    held_.push_back(
                        {a.after_hellos, to,
                         proto::seal_hello_reply(master, server_nonce,
                                                 a.conn_id ? a.conn_id : hello->conn_id, hello->pn,
                                                 a.size ? a.size : d.size(), a.body)
                             .value()});
                }
                // Runs for unanswered hellos as well, since they may release an older reply. With
                // after_hellos = 4, the reply to hello 0 stays while index + 1 is 1, 2 or 3 and
                // goes out when hello 3 arrives; with 0 it goes out in the same round.
                std::erase_if(held_, [&](const Held& h) {
                    if (h.after_hellos > index + 1) return false;
                    (void)udp_send_batch(sock_, h.to, h.reply.data(), h.reply.size(), false, 0);
                    return true;
                });
                ++handled_;  // after the reply is queued at the client: loopback delivers at once
            }
        }
    }

    struct Held {
        size_t after_hellos;
        SocketAddress to;
        std::vector<uint8_t> reply;
    };

    std::function<Answer(size_t, const HelloSeen&)> policy_;
    // Used on the responder's thread alone, inside run(), so it needs no lock.
    std::vector<Held> held_;
    std::atomic<size_t> handled_{0};
    LaneSocket sock_;
    SocketAddress addr_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<HelloSeen> seen_;
    std::thread thread_;
};

// The hello's sockets on made-up time. A wait for a reply ends as soon as one
// is waiting; once the responder has dealt with every hello sent and nothing
// came, the wait's whole time-out passes on the fake clock at once. So the
// hello's schedule and budget are checked exactly, however slow the machine.
// Optionally refuses, as the kernel does on a path with a small MTU, every
// datagram above `limit`.
class FakeTimeUdp : public UdpSys {
  public:
    explicit FakeTimeUdp(const Responder& responder, size_t limit = SIZE_MAX)
        : responder_(responder), limit_(limit) {}

    long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        // Errors come back as negative errno values. A refused datagram is not added to sent_, or
        // the wait would look for a hello that can never be handled.
        if (len > limit_) return -EMSGSIZE;
        long r = UdpSys::send_to(fd, buf, len, to, tl);
        if (r >= 0) ++sent_;
        return r;
    }

    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        // Real time, not the fake clock: it ends the wait after 20 seconds if the Responder's
        // count never catches up.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Read before looking at the socket: a reply is queued before it counts.
            const bool idle = responder_.handled() >= sent_;
            timespec none{0, 0};
            // A look without waiting. A ready socket or an error is returned with the fake clock
            // untouched, so an answered wait costs no made-up time.
            if (int r = UdpSys::wait_ready(fds, count, &none); r != 0) return r;
            if (idle || std::chrono::steady_clock::now() > guard) {
                // Charges the full time-out in one step and reports it as expired, which is what
                // makes the 300 ms schedule exact.
                clock.advance(static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                              static_cast<uint64_t>(timeout->tv_nsec));
                return 0;
            }
            // The Responder is still busy, so up to 1 ms of real time passes. The result is
            // dropped because the next round looks again.
            timespec step{0, 1'000'000};
            UdpSys::wait_ready(fds, count, &step);
        }
    }

    test_time::FakeClock clock;

  private:
    const Responder& responder_;
    size_t limit_;
    size_t sent_ = 0;
};

// `udp` must outlive the lane: its socket keeps using it.
Result<LaneConn> hello_to(const SocketAddress& peer, FakeTimeUdp& udp, uint64_t budget_ns,
                          uint64_t lanes = 4, std::optional<uint64_t> mtu = {}) {
    // The socket gets the fake system and that system's clock together; with a different clock,
    // the waits would not move the time its deadlines are read from.
    auto sock = open_lane_socket(SocketAddress::unspecified(peer.family()), udp, udp.clock).value();
    return udp_hello(std::move(sock), peer, secret(), budget_ns, lanes, 7, mtu);
}

std::vector<size_t> sizes(const std::vector<HelloSeen>& seen) {
    std::vector<size_t> out;
    for (const auto& s : seen) out.push_back(s.size);
    return out;
}

}  // namespace

TEST(Hello, FirstReplySettlesTheLane) {
    Responder r(AF_INET, [](size_t, const HelloSeen&) { return Answer{}; });
    FakeTimeUdp udp(r);
    auto lane = hello_to(r.addr(), udp, 2'000 * kMs, 3);
    ASSERT_TRUE(lane) << lane.error().to_string();
    // 1500 bytes less 20 of IPv4 header and 8 of UDP header. The IPv6 header is 20 bytes longer,
    // hence 1452 further down.
    EXPECT_EQ(lane->datagram_size, 1472u);
    EXPECT_EQ(lane->conn_id, 7u);
    // The hello was number 0 as well: its number is not taken from the lane's own sequence.
    EXPECT_EQ(lane->next_pn, 0u);
    EXPECT_EQ(lane->peer_features, (std::vector<std::string>{"until", "checkprog"}));
    EXPECT_EQ(lane->peer_addr, r.addr());
    EXPECT_EQ(lane->control.next_seq, 1u);
    auto seen = r.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pn, 0u);
    EXPECT_EQ(seen[0].json, R"({"v":1,"size":1472,"lanes":3,"client":")" +
                                version::identification_text() +
                                R"(","feat":["pace","until","checkprog"]})");

    Responder r6(AF_INET6, [](size_t, const HelloSeen&) { return Answer{}; });
    FakeTimeUdp udp6(r6);
    auto lane6 = hello_to(SocketAddress::loopback_v6(r6.addr().port()), udp6, 2'000 * kMs);
    ASSERT_TRUE(lane6) << lane6.error().to_string();
    EXPECT_EQ(lane6->datagram_size, 1452u);
}

TEST(Hello, SilentServerFailsAfterItsBudgetWithTheProbeSchedule) {
    Responder r(AF_INET, [](size_t, const HelloSeen&) { return Answer{false}; });
    FakeTimeUdp udp(r);
    uint64_t t0 = udp.clock.now_ns();
    auto lane = hello_to(r.addr(), udp, 2'000 * kMs);
    uint64_t took = udp.clock.now_ns() - t0;
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().to_string(),
              "no answer from " + r.addr().to_string() + " over UDP. Check that UDP port " +
                  std::to_string(r.addr().port()) +
                  " is open on the server and that nothing blocks UDP on the path");
    EXPECT_GE(took, 2'000 * kMs);
    auto seen = r.seen();
    // With steps of exactly 300 ms, hellos go out at 0, 300 and so on to 1800 ms, which makes
    // seven; the bounds allow one either way.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_LE(seen.size(), 8u);  // one every 300 ms until a wait ends past the budget
    std::vector<size_t> expected{1472, 1472, 1472, 1252, 1252, 1252, 1472, 1472};
    // Cuts the pattern to the hellos seen. Three large hellos alternate with three small ones, so
    // a path that drops large datagrams is still found.
    expected.resize(seen.size());
    EXPECT_EQ(sizes(seen), expected);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].pn, i);
        EXPECT_EQ(seen[i].nonce, seen[0].nonce);  // one client nonce per exchange
    }
}

TEST(Hello, AnswersThatDoNotCountAndLateOnesThatDo) {
    // A reply to a re-sent hello; short replies, other lanes' replies and data
    // datagrams are passed over.
    Responder r(AF_INET, [](size_t i, const HelloSeen&) {
        Answer a;
        // Shorter than the 1472-byte hello it answers, so the client must keep waiting and send
        // again.
        if (i == 0) a.size = 1231;
        if (i == 1) a.conn_id = 8;
        if (i == 2) a.data_first = true;
        return a;
    });
    FakeTimeUdp udp(r);
    auto lane = hello_to(r.addr(), udp, 5'000 * kMs);
    ASSERT_TRUE(lane) << lane.error().to_string();
    // Hellos 0 and 1 got replies that do not count. Hello 2 got a data datagram and then a proper
    // reply, which ends the exchange while the size is still 1472.
    EXPECT_EQ(r.seen().size(), 3u);
    EXPECT_EQ(lane->datagram_size, 1472u);

    // A reply whose body does not read still opens a working lane.
    Responder junk(AF_INET, [](size_t, const HelloSeen&) {
        Answer a;
        a.body = "{\"feat\":";
        return a;
    });
    FakeTimeUdp junk_udp(junk);
    auto junk_lane = hello_to(junk.addr(), junk_udp, 2'000 * kMs);
    ASSERT_TRUE(junk_lane);
    EXPECT_TRUE(junk_lane->peer_features.empty());

    Responder many(AF_INET, [](size_t, const HelloSeen&) {
        Answer a;
        // Seventeen ids, one over the limit. Unlike an unreadable body, this fails the hello.
        a.body = R"({"ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})";
        return a;
    });
    FakeTimeUdp many_udp(many);
    auto many_lane = hello_to(many.addr(), many_udp, 2'000 * kMs);
    ASSERT_FALSE(many_lane);
    EXPECT_EQ(many_lane.error().to_string(), "the server named more lanes than the limit of 16");
}

TEST(Hello, LargeDatagramsRefusedFallBackAtOnce) {
    // Replies only to 1252-byte hellos, as a path that drops larger ones would.
    Responder r(AF_INET, [](size_t, const HelloSeen& s) { return Answer{s.size == 1252}; });
    // The 1472-byte hello is refused in send_to and never reaches the Responder, while 1252 equals
    // the limit and passes.
    FakeTimeUdp path(r, 1252);
    uint64_t t0 = path.clock.now_ns();
    auto lane = hello_to(r.addr(), path, 5'000 * kMs, 1);
    ASSERT_TRUE(lane) << lane.error().to_string();
    EXPECT_LT(path.clock.now_ns() - t0, 290 * kMs);  // no 300 ms wait after the refusal
    EXPECT_EQ(lane->datagram_size, 1252u);
    EXPECT_EQ(sizes(r.seen()), (std::vector<size_t>{1252}));

    // Both hello sizes are above 1000, so nothing is sent and the error of the refused send is
    // what the caller gets.
    FakeTimeUdp tiny(r, 1000);
    auto refused = hello_to(r.addr(), tiny, 5'000 * kMs, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "UDP send to " + r.addr().to_string() + " failed: Message too long (os error 90)");
}

TEST(Hello, LateReplyToALargerHelloIsTaken) {
    // The first hello's reply comes back only after the fourth hello went out.
    Responder r(AF_INET, [&](size_t i, const HelloSeen&) {
        Answer a{i == 0};
        a.after_hellos = 4;
        return a;
    });
    FakeTimeUdp udp(r);
    uint64_t t0 = udp.clock.now_ns();
    auto lane = hello_to(r.addr(), udp, 5'000 * kMs);
    ASSERT_TRUE(lane) << lane.error().to_string();
    // The fourth hello, which releases the reply, goes out after three unanswered waits of 300 ms.
    EXPECT_GE(udp.clock.now_ns() - t0, 900 * kMs);  // by then a 1252-byte hello had gone out
    // The size comes from the hello that was answered, not from the 1252-byte one sent last.
    EXPECT_EQ(lane->datagram_size, 1472u);
}

TEST(Hello, AFixedIpPacketSizeSkipsTheProbe) {
    // Answering the fifth hello takes the exchange past the third, after which a probing client
    // would have changed size.
    Responder r(AF_INET, [](size_t i, const HelloSeen&) { return Answer{i == 4}; });
    FakeTimeUdp udp(r);
    auto lane = hello_to(r.addr(), udp, 5'000 * kMs, 2, 1400);
    ASSERT_TRUE(lane) << lane.error().to_string();
    // 1400 less 28 bytes of IPv4 and UDP headers.
    EXPECT_EQ(lane->datagram_size, 1372u);
    EXPECT_EQ(sizes(r.seen()), (std::vector<size_t>(5, 1372)));

    // The nearest values outside the accepted range, one on each side.
    for (uint64_t bad : {uint64_t{1259}, uint64_t{65'536}}) {
        lane = hello_to(r.addr(), udp, 5'000 * kMs, 2, bad);
        ASSERT_FALSE(lane);
        EXPECT_EQ(lane.error().to_string(),
                  "IP packet size " + std::to_string(bad) + " is outside 1260 to 65535");
    }
}

TEST(Hello, BytesMatchAnIndependentImplementation) {
    proto::Nonce client{}, server{};
    // Fixed nonces in place of random ones, so that the script can be given the same inputs.
    for (size_t i = 0; i < 16; ++i) {
        client[i] = static_cast<uint8_t>(0x10 + i);
        server[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const std::string name = version::identification_text();
    auto hello =
        proto::seal_hello(secret(), client, 0x01020304, 5, 1472, proto::hello_json(1472, 4, name))
            .value();
    const std::string body = R"({"ids":[1,2],"feat":["until"]})";
    auto master = proto::session_master(secret(), client, server);
    auto reply = proto::seal_hello_reply(master, server, 0x01020304, 5, 1472, body).value();

    // A data packet of the lane that hello opened, in epoch 1.
    auto sock = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
    LaneConn lane = make_lane_conn(master, LaneRole::Client, std::move(sock),
                                   SocketAddress::loopback_v4(9), 0x01020304, 1472, {}, 0);
    // 4194307, the fourth number of epoch 1, so the packet needs a key other than that of the
    // lane's first epoch.
    const uint64_t pn = (uint64_t{1} << 22) + 3;
    std::vector<uint8_t> payload{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9, 0xAB, 0xCD};
    // 16 bytes of header, 18 of payload and 16 left at the end for the seal, 50 in all. Header and
    // payload must be in place before seal_with_epoch_key works on the buffer.
    std::vector<uint8_t> packet(16 + payload.size() + 16, 0);
    proto::encode_header({pn, 0x01020304, 3, 1}, packet);
    std::copy(payload.begin(), payload.end(), packet.begin() + 16);
    proto::seal_with_epoch_key(*lane.seal_keys, pn, packet);

    auto hex = [](std::span<const uint8_t> b) { return hex_encode(b); };
    const auto script =
        test_support::source_root() / "vantoro-engine" / "tests" / "lanes_hello_check.py";
    // The literals 5, 1472 and 4 repeat the arguments sealed above and must change with them.
    // Single quotes keep the JSON's double quotes from the shell, so the quoted values must not
    // contain a single quote. With 2>&1 a Python error lands in run.out and shows up in the
    // failure message.
    std::string cmd = "python3 '" + script.string() + "' " + hex(secret()) + " " + hex(client) +
                      " " + hex(server) + " " + std::to_string(0x01020304) + " 5 1472 4 '" + name +
                      "' " + hex(hello) + " '" + body + "' " + hex(reply) + " " +
                      std::to_string(pn) + " " + hex(payload) + " " + hex(packet) + " 2>&1";
    const auto run = test_support::run_command(cmd);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "hello bytes match\n");
}
