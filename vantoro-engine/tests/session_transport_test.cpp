// Choosing and connecting a session's transport, and what the session drivers
// decide before any data moves.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/fake_clock.hpp"
#include "support/idle_skipping_udp.hpp"
#include "support/quiet_port.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/net/path_memory.hpp"
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/engine/stream/connect.hpp"
#include "vantoro/util/clock.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using vantoro::engine::test_support::ScratchDir;

namespace {

// Path memory in a scratch folder of the test's own.
class StateFolder {
  public:
    StateFolder() { ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1); }
    ~StateFolder() { ::unsetenv("XDG_STATE_HOME"); }
    std::filesystem::path paths_file() const { return dir_ / "vantoro" / "paths.json"; }

  private:
    ScratchDir dir_;
};

class SizedSource final : public ItemSource {
  public:
    explicit SizedSource(std::optional<uint64_t> size) : size_(size) {}
    std::optional<uint64_t> size() const override {
        ++asked;
        return size_;
    }
    std::string name() const override { return "item"; }
    Result<void> start(uint64_t) override { return fail("not used"); }
    void skip_ranges(const RangeList&) override {}
    Result<bool> read_at(uint64_t, std::span<uint8_t>) override { return fail("not used"); }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override { return fail("not used"); }
    Result<std::optional<std::string>> finish() override { return fail("not used"); }
    std::optional<uint32_t> mode() const override { return std::nullopt; }
    std::optional<int64_t> mtime() const override { return std::nullopt; }

    mutable int asked = 0;

  private:
    std::optional<uint64_t> size_;
};

SessionTarget target_at(SocketAddress udp, std::optional<SocketAddress> tcp = std::nullopt) {
    SessionTarget t;
    t.conn_ids = {11, 12, 13, 14};
    t.udp_addr = udp;
    t.tcp_addr = tcp;
    t.wire_secret.fill(7);
    return t;
}

}  // namespace

TEST(SessionTransport, LaneCountIsClampedToSixteenAndToTheLaneIds) {
    struct Case {
        uint64_t requested;
        size_t ids;
        uint64_t opened;
    } cases[] = {{0, 4, 1},    {1, 4, 1}, {20, 40, 16}, {16, 40, 16},
                 {17, 40, 16}, {8, 3, 3}, {3, 3, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(lanes_to_open(c.requested, c.ids), c.opened)
            << c.requested << " lanes with " << c.ids << " ids";
    }
}

TEST(SessionTransport, IpTextHasNeitherPortNorBrackets) {
    EXPECT_EQ(ip_text(*SocketAddress::parse("192.0.2.7:7000")), "192.0.2.7");
    EXPECT_EQ(ip_text(*SocketAddress::parse("[2001:db8::5]:7000")), "2001:db8::5");
    EXPECT_EQ(ip_text(SocketAddress::loopback_v6(9)), "::1");
}

TEST(SessionTransport, ForcedTcpWithoutTcpPortFailsAtOnceAndQuietly) {
    test_support::QuietPort udp(SOCK_DGRAM);
    XferOptions o;
    o.transport = "tcp";
    o.progress = true;
    o.streams = 4;
    test_support::IdleSkippingUdp lanes;
    const uint64_t before = lanes.clock.now_ns();
    ::testing::internal::CaptureStderr();
    auto t =
        choose_transport(udp.address(), std::nullopt, proto::Secret{}, o, {1}, lanes, lanes.clock);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "the remote side has no TCP port open");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lanes.clock.now_ns(), before);  // no hello was tried
}

TEST(SessionTransport, AutomaticModeFallsBackToTcpAndNamesBothWhenNeitherWorks) {
    test_support::QuietPort udp(SOCK_DGRAM);
    test_support::QuietPort tcp(SOCK_STREAM);
    const std::string u = udp.address().to_string();
    const std::string t = tcp.address().to_string();
    XferOptions o;
    o.transport = "auto";
    o.streams = 2;
    // The silent UDP port's hello budget passes on made-up time.
    test_support::IdleSkippingUdp lanes;

    // With notes: every step of the fall-back is told.
    o.progress = true;
    const uint64_t t0 = lanes.clock.now_ns();
    ::testing::internal::CaptureStderr();
    auto with_notes = choose_transport(udp.address(), tcp.address(), proto::Secret{}, o, {1, 2},
                                       lanes, lanes.clock);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const uint64_t hello_took = lanes.clock.now_ns() - t0;
    ASSERT_FALSE(with_notes);
    // The automatic mode's shorter budget, not the forced one's.
    EXPECT_GE(hello_took, kAutoUdpBudgetNs);
    EXPECT_LT(hello_took, kForcedUdpBudgetNs);
    EXPECT_EQ(with_notes.error().to_string(),
              "neither Vantoro (UDP) nor Vantoro (TCP) reached " + u);
    EXPECT_EQ(with_notes.error().links().size(), 1u);  // the causes were only noted
    const std::string first = "vantoro: connecting to " + u + " over Vantoro (UDP)\n" +
                              "vantoro: Vantoro (UDP) did not get through (";
    const std::string rest = "); trying Vantoro (TCP)\nvantoro: connecting to " + t +
                             " over Vantoro (TCP)\nvantoro: Vantoro (TCP) did not work "
                             "(cannot connect TCP " +
                             t + ": Connection refused (os error 111))\n";
    ASSERT_GT(printed.size(), first.size() + rest.size()) << printed;
    EXPECT_EQ(printed.substr(0, first.size()), first) << printed;
    EXPECT_EQ(printed.substr(printed.size() - rest.size()), rest) << printed;
    // The UDP failure's own text sits on the one line between them.
    EXPECT_EQ(printed.find('\n', first.size()),
              printed.size() - rest.size() + std::string("); trying Vantoro (TCP)").size());

    // Without notes and without a TCP port: the same end, nothing printed.
    o.progress = false;
    ::testing::internal::CaptureStderr();
    auto quiet = choose_transport(udp.address(), std::nullopt, proto::Secret{}, o, {1, 2}, lanes,
                                  lanes.clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().to_string(), "neither Vantoro (UDP) nor Vantoro (TCP) reached " + u);
}

// Every stream's connect is given up after its time-out on the transport's
// clock, which here passes on made-up time.
TEST(SessionTransport, StreamsThatNeverConnectAreGivenUpOnTheTransportsClock) {
    test_support::FullTcpQueue full;
    XferOptions o;
    o.transport = "tcp";
    o.streams = 3;
    test_support::IdleSkippingUdp waits;
    const uint64_t start = waits.clock.now_ns();
    auto r = choose_transport(SocketAddress::loopback_v4(9), full.address(), proto::Secret{}, o,
                              {1}, waits, waits.clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot connect TCP " + full.address().to_string() + ": " +
                                         Error::os(ETIMEDOUT).to_string());
    EXPECT_GE(waits.clock.now_ns() - start, uint64_t{kTcpConnectTimeoutMs} * 1'000'000);
}

namespace {

// Waits for connects that never complete: the first wait fails at once, the
// others find nothing ready in real waits of at most 200 ms, and the clock
// moves by the time each asked for.
class OneConnectFails final : public SocketWaits {
  public:
    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (calls.fetch_add(1) == 0) return -EHOSTUNREACH;
        ++inside;
        const uint64_t asked = static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                               static_cast<uint64_t>(timeout->tv_nsec);
        const timespec most{0, static_cast<long>(std::min<uint64_t>(asked, 200'000'000))};
        const int r = SocketWaits::wait_ready(fds, count, &most);
        if (r == 0) clock.advance(asked);
        --inside;
        return r;
    }

    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    test_time::FakeClock clock;
};

}  // namespace

// The first connect to fail gives up the others, and none of them is left
// running with the caller's waits and clock once the call has returned.
TEST(SessionTransport, AFailedConnectGivesUpTheOthersBeforeTheCallReturns) {
    test_support::FullTcpQueue full;
    auto waits = std::make_unique<OneConnectFails>();
    const uint64_t start = waits->clock.now_ns();
    auto r = connect_tcp_streams(full.address(), 4, proto::Secret{}, 1, "", *waits, waits->clock);
    EXPECT_EQ(waits->inside.load(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot connect TCP " + full.address().to_string() + ": " +
                                         Error::os(EHOSTUNREACH).to_string());
    // Given up, not timed out.
    EXPECT_LT(waits->clock.now_ns() - start, uint64_t{kTcpConnectTimeoutMs} * 1'000'000);
    // A connect still running would use them after this; the sanitizer
    // build reports such a use.
    waits.reset();
}

TEST(SessionTransport, StreamCountOutsideOneToSixtyFourIsRefusedByTheHandshake) {
    // A listening port that never answers: the connections are made, then the
    // handshake refuses the count before anything is written.
    test_support::QuietPort listening(SOCK_STREAM, true);
    const SocketAddress listener = listening.address();
    for (uint64_t count : {uint64_t{0}, uint64_t{65}}) {
        auto r = connect_tcp_streams(listener, count, proto::Secret{}, 1, "");
        ASSERT_FALSE(r) << count;
        EXPECT_EQ(r.error().to_string(), "between 1 and 64 streams");
    }
}

TEST(SessionTransport, SmallItemsGoOverOneLaneOnlyWhenLanesAreAutomatic) {
    StateFolder state;
    const SessionTarget fast = target_at(*SocketAddress::parse("192.0.2.1:7000"));
    const SessionTarget unknown = target_at(*SocketAddress::parse("192.0.2.2:7000"));
    // A fresh record fast enough for eight lanes.
    save_path_memory(fast, 2e9, 1.0, 8);
    struct Case {
        const SessionTarget* target;
        uint64_t lanes;
        std::optional<uint64_t> size;
        uint64_t run_lanes;
        int size_asked;
    } cases[] = {
        {&unknown, 0, 524'287, 1, 1}, {&unknown, 0, 524'288, 4, 1},      {&fast, 0, 524'287, 1, 1},
        {&fast, 0, 524'288, 8, 1},    {&unknown, 0, std::nullopt, 4, 1}, {&unknown, 6, 10, 6, 0},
        {&fast, 6, 524'287, 6, 0},
    };
    for (const auto& c : cases) {
        SizedSource source(c.size);
        XferOptions o;
        o.lanes = c.lanes;
        o.max_rate = 3.125e9;
        const XferOptions run = send_run_options(*c.target, source, o);
        EXPECT_EQ(run.lanes, c.run_lanes) << c.target->udp_addr.to_string() << " lanes " << c.lanes
                                          << " size " << c.size.value_or(0);
        EXPECT_EQ(source.asked, c.size_asked);
        EXPECT_EQ(o.lanes, c.lanes);  // the caller's record stays as it was
    }
}

TEST(SessionTransport, ConnectionFailureLeavesTheReportUntouched) {
    StateFolder state;
    ScratchDir dir;
    test_support::QuietPort udp(SOCK_DGRAM);
    const SessionTarget target = target_at(udp.address());
    XferOptions o;
    o.transport = "tcp";
    o.progress = true;

    SessionReport report;
    report.protocol = "before";
    report.bytes = 7;
    report.cpu_seconds = 1.5;
    SizedSource source(100);
    auto sent = send_session(target, source, o, report);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "the remote side has no TCP port open");

    auto received =
        receive_session(target, {"item"}, NamedDestination{dir.path(), "got.bin"}, o, report);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().to_string(), "the remote side has no TCP port open");

    EXPECT_EQ(report.protocol, "before");
    EXPECT_EQ(report.protocol_name, "");
    EXPECT_EQ(report.peer, "");
    EXPECT_EQ(report.bytes, 7u);
    EXPECT_EQ(report.cpu_seconds, 1.5);
    EXPECT_FALSE(std::filesystem::exists(dir / "got.bin"));
    EXPECT_FALSE(std::filesystem::exists(state.paths_file()));
}

TEST(SessionTransport, LongEnoughReceivesRememberTheirWireRate) {
    // 1424 payload bytes travel in 1472-byte datagrams plus 28 header bytes.
    struct Case {
        uint64_t bytes, resumed;
        double seconds;
        std::optional<double> rate;
    } cases[] = {
        {14'240'500, 500, 10.0, 1'500'000.0},
        {7'120'000, 0, 5.0, 1'500'000.0},
        {7'120'000, 0, 4.9, std::nullopt},
        {7'120'000, 0, std::nan(""), std::nullopt},
        {1000, 1000, 6.0, 0.0},  // all of it was there: a rate of 0 is never saved
        {1000, 2000, 6.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto rate = remembered_receive_rate(c.bytes, c.resumed, c.seconds, 1472);
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.seconds;
        if (rate) {
            EXPECT_DOUBLE_EQ(*rate, *c.rate) << c.bytes;
        }
    }
}
