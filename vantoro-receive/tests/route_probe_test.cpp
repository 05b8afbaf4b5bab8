/*
 * Tests how probe_route picks between UDP, TCP and no route for a ticket. It sends sealed asks
 * over UDP until a matching answer arrives or the deadline passes, and falls back to TCP if a
 * connection is accepted. The first tests replace clock, sleep, sockets and randomness through
 * ProbeSeams with a FakeWorld, so whole deadlines pass without real waiting. Later ones use real
 * sockets, first against a closed loopback port and then against the test server. Wrapper sockets
 * count or record the traffic there.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/probe_packet.hpp"
#include "vantoro/receive/ticket_route/route_probe.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/encoding.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLane = 4711;
// FakeWorld hands this out as the random bytes, so answers can be sealed before the probe has sent
// anything.
const proto::Nonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

engine::Ticket probe_ticket(bool with_tcp) {
    engine::Ticket t;
    t.h = "server.test:8443";
    t.p = 9000;
    if (with_tcp) t.t = 9001;
    // The second number lets the "another lane" case seal its answer for a lane that the ticket
    // does hold but the ask did not name.
    t.i = {kLane, kLane + 1};
    t.s = "probe-secret";
    return t;
}

// What the server sends back, as the probe's socket sees it.
struct Reply {
    // Counted on the fake clock from the moment of the ask that caused this reply.
    std::chrono::milliseconds after{1};
    std::vector<uint8_t> bytes;
    bool refused = false;  // the port refuses: the receive fails at once
};

// With the defaults this is the answer the probe accepts. Each argument changes one thing, so a
// case can show that this thing alone makes the probe ignore the datagram.
std::vector<uint8_t> answer(uint8_t flags = proto::kProbeAnswerFlags, uint32_t lane = kLane,
                            proto::Nonce nonce = kNonce) {
    // The keys depend on the nonce as well as the secret, so an answer for another nonce differs
    // in its key and not just in its header.
    const auto keys = proto::probe_keys(engine::wire_secret_of("probe-secret"), nonce);
    auto d = proto::seal_probe(keys.answer, flags, lane, nonce);
    return {d.begin(), d.end()};
}

// A clock that moves only when the probe waits, and a socket whose server
// is a script of replies to each ask (1 for the first).
class FakeWorld {
  public:
    using Script = std::function<std::vector<Reply>(int ask)>;

    explicit FakeWorld(Script script) : script_(std::move(script)) {}

    // Holds a reference to its world, which must outlive it. The sockets keep no state of their
    // own: the queue and the clock belong to the world.
    class Socket final : public ProbeSocket {
      public:
        explicit Socket(FakeWorld& w) : w_(w) {}
        bool send(std::span<const uint8_t> d) override {
            std::lock_guard lock(w_.mu_);
            // A probe that never stops asking would spin here for ever.
            if (++w_.asks > 1000) return false;
            w_.sent.emplace_back(d.begin(), d.end());
            // asks has already been raised, so the script sees 1 for the first ask. Replies are
            // queued with their due time and not delivered here.
            for (auto& r : w_.script_(w_.asks)) w_.pending_.push_back({w_.now_ + r.after, r});
            // Replies to a later ask can be due before older ones, and receive looks only at the
            // front. The stable sort keeps the script's order for equal times.
            std::stable_sort(w_.pending_.begin(), w_.pending_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            return true;
        }
        Got receive(std::span<uint8_t> buffer, size_t& length, Millis wait) override {
            std::lock_guard lock(w_.mu_);
            // A reply due within the wait ends it early. With a wait of 50 ms and a reply due in 1
            // ms, the clock moves by 1 ms.
            if (!w_.pending_.empty() && w_.pending_.front().first <= w_.now_ + wait) {
                auto [at, reply] = w_.pending_.front();
                w_.pending_.pop_front();
                // A reply may have come due while the probe slept; the clock must not go back to
                // that time.
                w_.now_ = std::max(w_.now_, at);
                if (reply.refused) return Got::Failed;
                // A reply longer than the buffer is cut to fit, as a datagram socket would do.
                length = std::min(buffer.size(), reply.bytes.size());
                std::memcpy(buffer.data(), reply.bytes.data(), length);
                return Got::Datagram;
            }
            // With nothing due in time, the whole wait passes, which is what brings the probe
            // nearer to its deadline.
            w_.now_ += wait;
            return Got::TimedOut;
        }

      private:
        FakeWorld& w_;
    };

    // The functions returned capture this world, so it must stay alive for as long as they are
    // used. tcp_accepts decides the outcome of each TCP attempt.
    ProbeSeams seams(bool resolves = true, bool tcp_accepts = false) {
        ProbeSeams s;
        // now and sleep share the clock that receive moves, so time spent pacing and time spent
        // waiting both count towards the deadline.
        s.pacer.now = [this] {
            std::lock_guard lock(mu_);
            return now_;
        };
        s.pacer.sleep = [this](Millis d, const std::atomic<bool>*) {
            std::lock_guard lock(mu_);
            now_ += d;
        };
        s.resolve = [resolves](std::string_view, uint16_t port) -> Result<engine::SocketAddress> {
            if (!resolves) return fail("cannot resolve server.test");
            return engine::SocketAddress::loopback_v4(port);
        };
        s.open_udp = [this](const engine::SocketAddress& to) -> std::unique_ptr<ProbeSocket> {
            std::lock_guard lock(mu_);
            udp_target = to;
            return std::make_unique<Socket>(*this);
        };
        // Takes no fake time, so elapsed() measures only the UDP waits and the pacing.
        s.tcp_connect = [this, tcp_accepts](const engine::SocketAddress& to, Millis) {
            std::lock_guard lock(mu_);
            tcp_target = to;
            return tcp_accepts;
        };
        // Copies as many bytes as the probe asks for, which must not be more than the 16 in
        // kNonce.
        s.random = [](std::span<uint8_t> out) {
            std::memcpy(out.data(), kNonce.data(), out.size());
        };
        return s;
    }

    // The fake clock starts at its epoch, so its distance from there is the time used. It is read
    // without the mutex, so call it once the probe has returned.
    Millis elapsed() const {
        return std::chrono::duration_cast<Millis>(now_ - receive::Clock::time_point{});
    }

    int asks = 0;
    std::vector<std::vector<uint8_t>> sent;
    std::optional<engine::SocketAddress> udp_target, tcp_target;

  private:
    std::mutex mu_;
    // Runs while send holds mu_, so a script must not call the functions from seams(), which lock
    // it again.
    Script script_;
    receive::Clock::time_point now_{};
    // Kept in order of due time. What is not received stays queued for later waits.
    std::deque<std::pair<receive::Clock::time_point, Reply>> pending_;
};

// Sends the same reply 1 ms after each ask from the given one on. The silent cases pass 99, which
// lies beyond the six asks that fit before the deadline.
FakeWorld::Script from_ask(int first, std::vector<uint8_t> bytes) {
    return [first, bytes](int ask) {
        return ask >= first ? std::vector<Reply>{{1ms, bytes}} : std::vector<Reply>{};
    };
}

TEST(RouteProbe, Verdicts) {
    auto bad_tag = answer();
    // Flips one bit in the last byte and leaves the header and the length as they were.
    bad_tag.back() ^= 1;
    auto longer = answer();
    longer.push_back(0);
    auto shorter = answer();
    shorter.pop_back();
    proto::Nonce other = kNonce;
    other[0] ^= 0xFF;
    // A silent or unacceptable peer is asked six times. Datagrams that do not match are skipped
    // without ending the wait, which is why a bad tag at 1 ms followed by a good answer at 2 ms
    // needs just one ask. TCP is chosen only if the ticket has a TCP port and it accepts, so the
    // last case gives None although the fake would accept.
    struct Case {
        const char* name;
        FakeWorld::Script script;
        bool with_tcp, tcp_accepts;
        Route want;
        int asks;  // 0: not checked
    } cases[] = {
        {"an answer to the first ask, TCP closed", from_ask(1, answer()), true, false, Route::Udp,
         1},
        {"an answer from the third ask on", from_ask(3, answer()), false, false, Route::Udp, 3},
        {"another nonce", from_ask(1, answer(3, kLane, other)), false, false, Route::None, 6},
        {"another lane", from_ask(1, answer(3, kLane + 1)), false, false, Route::None, 6},
        {"an echo of the ask", from_ask(1, answer(proto::kProbeAskFlags)), false, false,
         Route::None, 6},
        {"65 bytes", from_ask(1, longer), false, false, Route::None, 6},
        {"63 bytes", from_ask(1, shorter), false, false, Route::None, 6},
        {"a bad tag, then a good answer in the same wait",
         [&](int) { return std::vector<Reply>{{1ms, bad_tag}, {2ms, answer()}}; }, false, false,
         Route::Udp, 1},
        {"silent, TCP accepting", from_ask(99, {}), true, true, Route::Tcp, 6},
        {"silent, no TCP port", from_ask(99, {}), false, true, Route::None, 6},
    };
    for (const auto& c : cases) {
        FakeWorld world(c.script);
        EXPECT_EQ(probe_route(probe_ticket(c.with_tcp), world.seams(true, c.tcp_accepts)), c.want)
            << c.name;
        if (c.asks != 0) {
            EXPECT_EQ(world.asks, c.asks) << c.name;
        }
        // Never past the deadline by more than the last wait's rounding.
        EXPECT_LE(world.elapsed(), kProbeDeadline + 1ms) << c.name;
        // Unusable replies must not make the probe give up early, as a good answer could still
        // come before the deadline.
        if (c.want == Route::None) {
            EXPECT_GE(world.elapsed(), kProbeDeadline) << c.name;
        }
    }
}

TEST(RouteProbe, TheAskIsSealedForTheTicketsFirstLane) {
    FakeWorld world(from_ask(1, answer()));
    ASSERT_EQ(probe_route(probe_ticket(true), world.seams()), Route::Udp);
    ASSERT_EQ(world.sent.size(), 1u);
    const auto& ask = world.sent[0];
    auto head = proto::read_probe_head(ask);
    ASSERT_TRUE(head);
    EXPECT_EQ(ask[0], 0x36);
    EXPECT_EQ(head->flags, proto::kProbeAskFlags);
    EXPECT_EQ(head->lane_id, kLane);
    EXPECT_EQ(head->nonce, kNonce);
    // Opening with the ask key shows that the two directions are sealed with separate keys from
    // the same secret and nonce.
    EXPECT_TRUE(proto::probe_opens(
        proto::probe_keys(engine::wire_secret_of("probe-secret"), kNonce).ask, ask));
    // The host's port is the HTTPS side's; the probe goes to the transfer ports.
    EXPECT_EQ(world.udp_target->port(), 9000);
    // The TCP port is tried as well, even though the UDP answer decides the route.
    EXPECT_EQ(world.tcp_target->port(), 9001);
}

TEST(RouteProbe, NothingIsAskedOfAHostThatDoesNotResolveOrATicketWithoutLanes) {
    FakeWorld world(from_ask(1, answer()));
    // TCP would accept here, so None shows that a failed lookup ends the probe before either port
    // is tried.
    EXPECT_EQ(probe_route(probe_ticket(true), world.seams(false, true)), Route::None);
    EXPECT_EQ(world.asks, 0);
    EXPECT_FALSE(world.udp_target);
    EXPECT_EQ(world.elapsed(), 0ms);

    auto no_lanes = probe_ticket(true);
    no_lanes.i.clear();
    // Without a lane there is nothing to seal an ask for, so UDP is skipped, but the TCP attempt
    // still takes place.
    EXPECT_EQ(probe_route(no_lanes, world.seams(true, true)), Route::Tcp);
    EXPECT_EQ(world.asks, 0);
}

TEST(RouteProbe, AClosedPortThatRefusesEveryAskIsAskedAtTheUsualPace) {
    // Each receive fails at once without moving the clock. A probe that asked again right after a
    // failure would run through the fake's 1000 asks; the bounds below require it to sleep out the
    // interval instead.
    FakeWorld world([](int) { return std::vector<Reply>{{0ms, {}, true}}; });
    EXPECT_EQ(probe_route(probe_ticket(false), world.seams()), Route::None);
    EXPECT_LE(world.asks, 7);
    EXPECT_GE(world.elapsed(), kProbeDeadline);
}

// The same over a real socket: a loopback UDP port nobody listens on refuses
// each ask, and the asks are counted on their way out.
TEST(RouteProbe, ARealClosedPortOnLoopback) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the system pick a free port, and getsockname then tells which one it was.
    auto any = engine::SocketAddress::loopback_v4(0);
    ASSERT_EQ(::bind(fd, any.raw(), any.raw_len()), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    ::close(fd);  // the port is closed now

    struct Counting final : ProbeSocket {
        std::unique_ptr<ProbeSocket> inner;
        std::atomic<int>* sends;
        bool send(std::span<const uint8_t> d) override {
            // Counted before the real send, so an ask that the system refuses is counted too.
            ++*sends;
            return inner->send(d);
        }
        Got receive(std::span<uint8_t> b, size_t& n, Millis w) override {
            return inner->receive(b, n, w);
        }
    };
    std::atomic<int> sends{0};
    ProbeSeams seams = real_probe_seams();
    seams.open_udp = [&](const engine::SocketAddress& to) -> std::unique_ptr<ProbeSocket> {
        auto c = std::make_unique<Counting>();
        // Takes the opener from a fresh set of seams. seams.open_udp is this very lambda by now,
        // and calling it would recurse without end.
        c->inner = real_probe_seams().open_udp(to);
        c->sends = &sends;
        // A failed open is passed on as null, so that the probe never gets a wrapper with no
        // socket inside.
        return c->inner ? std::move(c) : nullptr;
    };
    auto ticket = probe_ticket(false);
    ticket.h = "127.0.0.1";
    ticket.p = ntohs(bound.sin_port);
    const auto t0 = receive::Clock::now();
    EXPECT_EQ(probe_route(ticket, seams), Route::None);
    // The real clock gets 10 ms of slack, which the fake one does not need.
    EXPECT_GE(receive::Clock::now() - t0, kProbeDeadline - 10ms);
    EXPECT_GE(sends.load(), 1);
    EXPECT_LE(sends.load(), 7);
}

// The real probe against the test server's transfer ports.
class ProbeServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void start(testserver::TransferServer::Options options) {
        auto started = testserver::TransferServer::start(options);
        ASSERT_TRUE(started) << started.error().to_string();
        server = std::move(*started);
        served = scratch / "served";
        // Written before the ticket is issued, so the ticket names a file that exists.
        engine::test_support::write_file(served, {1, 2, 3});
        ticket = server->issue({testserver::UdpDirection::Download, served}).ticket();
    }

    // The real socket, with what goes out and comes in kept.
    struct Recording final : ProbeSocket {
        std::unique_ptr<ProbeSocket> inner;
        std::vector<std::vector<uint8_t>>* sent;
        std::vector<std::vector<uint8_t>>* got;
        bool send(std::span<const uint8_t> d) override {
            sent->emplace_back(d.begin(), d.end());
            return inner->send(d);
        }
        Got receive(std::span<uint8_t> b, size_t& n, Millis w) override {
            auto r = inner->receive(b, n, w);
            // Only the first n bytes belong to the datagram; the rest of the buffer is left over.
            // Timeouts and failures are not recorded.
            if (r == Got::Datagram) got->emplace_back(b.begin(), b.begin() + static_cast<long>(n));
            return r;
        }
    };
    // The sockets write into this fixture's sent and got, so the seams must not be used after the
    // test has ended.
    ProbeSeams recording_seams() {
        ProbeSeams seams = real_probe_seams();
        seams.open_udp = [this](const engine::SocketAddress& to) -> std::unique_ptr<ProbeSocket> {
            auto r = std::make_unique<Recording>();
            r->inner = real_probe_seams().open_udp(to);
            r->sent = &sent;
            r->got = &got;
            return r->inner ? std::move(r) : nullptr;
        };
        return seams;
    }

    // Members are destroyed in reverse order, so the server declared below is gone before the
    // directory with its file.
    engine::test_support::ScratchDir scratch;
    std::filesystem::path served;
    std::unique_ptr<testserver::TransferServer> server;
    engine::Ticket ticket;
    std::vector<std::vector<uint8_t>> sent, got;
};

TEST_F(ProbeServerTest, ScriptedAnswers) {
    using testserver::ProbeScript;
    struct Case {
        ProbeScript script;
        Route want;
        uint64_t asks;
    } cases[] = {{{ProbeScript::Answer, 1}, Route::Udp, 1},
                 {{ProbeScript::Answer, 3}, Route::Udp, 3},
                 {{ProbeScript::BadTagThenGood, 1}, Route::Udp, 1},
                 {{ProbeScript::Echo, 1}, Route::Tcp, 0},
                 {{ProbeScript::Silent, 1}, Route::Tcp, 0}};
    for (const auto& c : cases) {
        // Setting a script also starts the count of probes afresh, which is why the second case
        // expects 3 and not 4.
        server->udp().set_probe_script(c.script);
        EXPECT_EQ(probe_route(ticket), c.want) << c.script.kind;
        if (c.asks != 0) {
            EXPECT_EQ(server->udp().probes_seen(), c.asks) << c.script.kind;
        }
    }
    // An ask for another lane of the ticket is not answered.
    server->udp().set_probe_script({});
    auto second_lane = ticket;
    // The probe asks for the first lane in the list, so removing that one makes it ask for the
    // next. The TCP port is cleared as well, or the server's open port would turn the expected
    // None into Tcp.
    second_lane.i.erase(second_lane.i.begin());
    second_lane.t.reset();
    EXPECT_EQ(probe_route(second_lane), Route::None);
    EXPECT_EQ(server->udp().probes_seen(), 0u);
}

TEST_F(ProbeServerTest, AskAndAnswerBytesMatchAnIndependentImplementation) {
    ASSERT_EQ(probe_route(ticket, recording_seams()), Route::Udp);
    // Exactly one ask and one answer, so the two recorded datagrams belong together and the
    // indexing below has something to read.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    // The nonce is taken from bytes 16 to 31 of the ask, as the real seams pick a random one that
    // the test cannot know beforehand.
    const auto nonce = std::span(sent[0]).subspan(16, 16);
    const auto script =
        engine::test_support::source_root() / "vantoro-engine" / "tests" / "probe_check.py";
    // Passes the secret, nonce, lane, ask and answer to a Python script that checks them apart
    // from the C++ code. Python 3 must be on the path. Error output is merged in, so a failure
    // shows the script's own message.
    const auto run = engine::test_support::run_command(
        "python3 '" + script.string() + "' " + hex_encode(engine::wire_secret_of(ticket.s)) + " " +
        hex_encode(nonce) + " " + std::to_string(ticket.i.front()) + " " + hex_encode(sent[0]) +
        " " + hex_encode(got[0]) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "probe bytes match\n");
}

}  // namespace
