// The lifetime of the UDP transfer port's sessions: their threads are given
// back when they end, stopping the server ends them at once, and a hello
// replayed from an earlier exchange of a ticket takes nothing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_hello.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
using testserver::test_support::seal_client_hello;
using testserver::test_support::send_hello;
namespace ts = vantoro::engine::test_support;

namespace {

LaneTarget target_of(const UdpTicket& t) {
    LaneTarget target;
    target.peer = t.address;
    target.secret = t.secret;
    target.ids = t.ids;
    target.lanes = 1;
    target.lane0_budget_ns = 3 * kSec;
    return target;
}

// Takes the ticket's file into `folder` as "got.bin".
Result<ReceivedItem> download(const UdpTicket& ticket, const std::filesystem::path& folder) {
    auto lanes = VT_TRY(connect_lanes(target_of(ticket)));
    ItemReceiveFlags flags;
    flags.verify = true;
    ReceivedItemHandler handler(flags, NamedDestination{folder, "got.bin"});
    ReceiveLanesSettings settings;
    settings.verify = true;
    return run_receive_lanes(std::move(lanes), handler, settings).result;
}

UdpSessionSpec serving(const std::filesystem::path& file) {
    UdpSessionSpec spec;
    spec.direction = UdpDirection::Download;
    spec.path = file;
    spec.lane_ids = 1;
    return spec;
}

}  // namespace

TEST(UdpSessions, EndedSessionsGiveTheirThreadsBack) {
    ts::ScratchDir dir;
    ts::write_file(dir / "served.bin", ts::random_bytes(100'000, 5));
    auto server = UdpServer::start({}).value();
    for (int i = 0; i < 4; ++i) {
        const UdpTicket ticket = server->issue(serving(dir / "served.bin"));
        auto got = download(ticket, dir.path());
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(server->wait_result(ticket, 10 * kSec));
    }
    // Only the last session's thread may still be held.
    EXPECT_EQ(server->runner_threads(), 1u);
}

TEST(UdpSessions, StoppingTheServerEndsSessionsWhosePeerIsGone) {
    for (const auto direction : {UdpDirection::Download, UdpDirection::Upload}) {
        SCOPED_TRACE(direction == UdpDirection::Download ? "download" : "upload");
        ts::ScratchDir dir;
        ts::write_file(dir / "served.bin", ts::random_bytes(100'000, 6));
        auto server = UdpServer::start({}).value();
        UdpSessionSpec spec = serving(dir / "served.bin");
        spec.direction = direction;
        if (direction == UdpDirection::Upload) spec.path = dir.path();
        const UdpTicket ticket = server->issue(spec);
        // The client connects and vanishes without a word.
        ASSERT_TRUE(connect_lanes(target_of(ticket)));
        const uint64_t start = mono_now_ns();
        server.reset();
        EXPECT_LT(mono_now_ns() - start, 2 * kSec);
    }
}

TEST(UdpSessions, AHelloReplayedUnderATicketServedAgainIsRefused) {
    ts::ScratchDir dir;
    const auto data = ts::random_bytes(100'000, 7);
    ts::write_file(dir / "served.bin", data);
    auto server = UdpServer::start({}).value();
    UdpSessionSpec spec = serving(dir / "served.bin");
    const UdpTicket first = server->issue(spec);

    // A hello of the first session, as anyone on the path could record it.
    const auto hello = seal_client_hello(first.secret, first.ids[0], "recorded");
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(send_hello(raw, hello, first.address));
    const uint64_t until = mono_now_ns() + 5 * kSec;
    while (server->replies_sent() < 1 && mono_now_ns() < until) ::usleep(2'000);
    ASSERT_EQ(server->replies_sent(), 1u);

    // The ticket served again, and the recorded hello sent to it first.
    spec.secret = first.secret;
    spec.ids = first.ids;
    const UdpTicket again = server->issue(spec);
    ASSERT_TRUE(send_hello(raw, hello, first.address));
    // The real client still gets its lane and its file; the replay got nothing.
    auto got = download(again, dir.path());
    ::close(raw);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ts::read_file(dir / "got.bin"), data);
    // The replay came from the first session's peer, so it reached that
    // session's lane socket: it is looked at once that lane reads, and is
    // never answered.
    EXPECT_TRUE(test_time::eventually([&] { return server->hellos_seen() == 3u; }));
    EXPECT_EQ(server->replies_sent(), 2u);
}

TEST(UdpSessions, AHelloSentAgainByAStartedLanesPeerIsAnsweredAsBefore) {
    ts::ScratchDir dir;
    ts::write_file(dir / "served.bin", ts::random_bytes(100'000, 8));
    auto server = UdpServer::start({}).value();
    const UdpTicket ticket = server->issue(serving(dir / "served.bin"));
    const auto hello = seal_client_hello(ticket.secret, ticket.ids[0], "lost reply");
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    // The session starts with the first hello; the second, as a client whose
    // reply was lost sends it, reaches the lane's own socket.
    std::vector<proto::Nonce> replies;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(send_hello(raw, hello, ticket.address));
        // Data of the started session arrives too; only the reply opens.
        std::optional<proto::OpenedHelloReply> reply;
        const uint64_t until = mono_now_ns() + 10 * kSec;
        std::vector<uint8_t> buf(2048);
        while (!reply && mono_now_ns() < until) {
            const ssize_t n = ::recv(raw, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) {
                ::usleep(2'000);
                continue;
            }
            auto opened = proto::open_hello_reply(ticket.secret, hello.nonce, ticket.ids[0],
                                                  std::span(buf.data(), static_cast<size_t>(n)));
            if (opened) reply = *opened;
        }
        ASSERT_TRUE(reply) << "round " << round;
        replies.push_back(reply->server_nonce);
    }
    ::close(raw);
    // One exchange: the same server nonce, so the same keys, both times.
    EXPECT_EQ(replies[0], replies[1]);
}
