// The TCP transfer port's handshake responder against the engine's own
// client handshake, raw records, and an independent check of its reply.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "support/congestion.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/wire_secret.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;

namespace {

// A session that proves both key directions: every stream gets one frame
// from the server carrying its index, and must send one back.
TcpSessionResult echo_index(std::vector<StreamConn> streams, const TcpSessionSpec&) {
    TcpSessionResult r;
    // Every stream is written to before the first one is read, so the client may deal with its
    // streams one at a time without either side waiting on the other.
    for (size_t i = 0; i < streams.size(); ++i) {
        // Room for the frame's overhead and three bytes of payload. The client's frames carry no
        // payload, so both kinds pass through the keys.
        std::vector<uint8_t> buf(kFrameOverhead + 3, 0);
        if (!write_frame(streams[i].writer, static_cast<uint8_t>(FrameType::Control), i, buf)) {
            r.error = "write failed";
            return r;
        }
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        std::vector<uint8_t> payload;
        auto head = stream_read_frame(streams[i].reader, payload);
        // Stream 3, for example, is sent the value 3 and must bring back 103. The added 100 keeps
        // a frame that merely came back from passing, and the index shows up streams that were
        // mixed up.
        if (!head || head->value != 100 + i) {
            r.error = head ? "wrong value" : head.error().to_string();
            return r;
        }
    }
    return r;
}

// One server and one upload ticket for each test. connect opens bare TCP connections and sends
// nothing, so a test can write raw records itself; handshake runs the engine's client handshake
// over such connections.
struct Fixture {
    std::unique_ptr<TransferServer> server;
    TransferTicket ticket;

    Fixture() {
        TransferServer::Options o;
        o.tcp.runner = echo_index;
        // Short enough for the timeout test to wait it out, but also a limit on how long the other
        // tests may leave a handshake half done.
        o.tcp.handshake_timeout_ns = 2 * kSec;
        server = std::move(*TransferServer::start(o));
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        // Nothing is opened under this path: echo_index takes the place of the real session and
        // ignores its spec.
        spec.path = "/nonexistent";
        ticket = server->issue(spec);
    }
    std::vector<StreamSocketPtr> connect(size_t n) {
        std::vector<StreamSocketPtr> out;
        for (size_t i = 0; i < n; ++i) out.push_back(*connect_tcp_stream(ticket.tcp));
        return out;
    }
    Result<std::vector<StreamConn>> handshake(size_t n, const proto::Secret& secret) {
        // Uses the ticket's first id. A record with another of its lane ids is refused, as
        // RecordsThatCannotJoinASessionAreRefused checks.
        return stream_handshake(connect(n), secret, ticket.ids.front());
    }
};

// The client half of echo_index.
void echo_back(std::vector<StreamConn>& streams) {
    for (size_t i = 0; i < streams.size(); ++i) {
        std::vector<uint8_t> payload;
        auto head = stream_read_frame(streams[i].reader, payload);
        // An ASSERT in a helper leaves only the helper. The calling test goes on, already marked
        // as failed, to its own wait for the server's result.
        ASSERT_TRUE(head) << head.error().to_string();
        EXPECT_EQ(head->value, i);
        std::vector<uint8_t> buf(kFrameOverhead, 0);
        ASSERT_TRUE(
            write_frame(streams[i].writer, static_cast<uint8_t>(FrameType::Control), 100 + i, buf));
    }
}

TEST(TcpHandshake, SessionsOfOneToSixtyFourStreamsRunInTheServersRole) {
    Fixture f;
    // 1 and 64 are the two ends of the allowed range. All three rounds use the same ticket, one
    // after the other.
    for (size_t n : {size_t{1}, size_t{8}, size_t{64}}) {
        auto streams = f.handshake(n, f.ticket.wire_secret);
        ASSERT_TRUE(streams) << streams.error().to_string();
        ASSERT_EQ(streams->size(), n);
        echo_back(*streams);
        // Waits for the session to end before the next round starts another one on the same
        // ticket.
        auto result = f.server->wait_result(f.ticket, 10 * kSec);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->transport, "tcp");
        EXPECT_FALSE(result->error) << *result->error;
        EXPECT_EQ(result->tcp->streams, n);
    }
    // The 1 + 8 + 64 = 73 connections add up to three sessions, one for each handshake and not one
    // for each stream.
    EXPECT_EQ(f.server->tcp().sessions_started(), 3u);
    EXPECT_EQ(f.server->tcp().records_refused(), 0u);
}

namespace {

std::string congestion_control_of(const StreamSocket& socket) {
    // Zero-filled and longer than any name the kernel returns, so the text is always terminated.
    // On failure the caller gets "?", which matches no expected name and so fails the comparison.
    char name[32] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(socket.fd(), IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
    return std::string(name);
}

}  // namespace

TEST(TcpHandshake, EveryStreamAsksForTheSessionsCongestionControl) {
    const auto [system_default, other] = engine::test_support::congestion_controls();
    // With a single congestion control, a request that was honoured would look the same as one
    // that was ignored.
    if (other.empty()) GTEST_SKIP() << "only one congestion control on this system";

    Fixture f;
    // The streams alone, and a session's streams as the session's options
    // ask for them.
    auto by_streams = [&](const std::string& asked) -> Result<std::vector<StreamConn>> {
        // On failure VT_TRY returns the error from the lambda, which is why the lambda spells out
        // its Result return type.
        auto c = VT_TRY(connect_tcp_streams(f.ticket.tcp, 3, f.ticket.wire_secret,
                                            f.ticket.ids.front(), asked));
        return std::move(c.streams);
    };
    auto by_session = [&](const std::string& asked) -> Result<std::vector<StreamConn>> {
        XferOptions o;
        o.transport = "tcp";
        o.streams = 3;
        o.tcp_cc = asked;
        auto t = VT_TRY(
            choose_transport(f.ticket.udp, f.ticket.tcp, f.ticket.wire_secret, o, f.ticket.ids));
        // choose_transport returns a variant. Any choice other than streams gives a null pointer
        // here and is turned into an ordinary error.
        auto* streams = std::get_if<StreamsTransport>(&t);
        if (!streams) return fail("no streams");
        return std::move(streams->streams);
    };
    const std::pair<std::string, std::string> cases[] = {
        {other, other}, {"no-such-control", system_default},  // refused: the stream still connects
    };
    // The two lambdas have different types; std::function gives them a common one so that a single
    // list can hold both.
    for (const auto& connect : {std::function(by_streams), std::function(by_session)}) {
        for (const auto& [asked, used] : cases) {
            auto streams = connect(asked);
            ASSERT_TRUE(streams) << asked << ": " << streams.error().to_string();
            ASSERT_EQ(streams->size(), 3u);
            // The option belongs to each socket, so the kernel is asked about every stream and not
            // just the first.
            for (const auto& stream : *streams)
                EXPECT_EQ(congestion_control_of(*stream.socket), used) << asked;
            // The server's runner returns only once each stream has answered, so without this the
            // wait below would not see the session end.
            echo_back(*streams);
            auto result = f.server->wait_result(f.ticket, 10 * kSec);
            ASSERT_TRUE(result);
            EXPECT_FALSE(result->error) << *result->error;
        }
    }
}

TEST(TcpHandshake, ABadRecordClosesItsConnectionAndNothingElse) {
    Fixture f;
    // A handshake under way: its first stream's record is in and answered.
    StreamHello first{f.ticket.ids.front(), {}, 0, 2};
    proto::random_bytes(first.client_nonce);
    auto waiting = f.connect(1).front();
    ASSERT_TRUE(waiting->write_all(build_stream_hello(f.ticket.wire_secret, first)));
    StreamReplyRecord reply{};
    // Reading the reply makes sure the handshake is under way before the bad records are sent.
    ASSERT_TRUE(waiting->read_exact(reply));

    proto::Secret wrong = f.ticket.wire_secret;
    // One flipped bit is enough. The session id stays right, so the secret is all that is wrong
    // with these records.
    wrong[0] ^= 1;
    auto bad = f.handshake(2, wrong);
    ASSERT_FALSE(bad);
    // rfind with position 0 asks whether the text starts with this prefix; the reason that follows
    // it is left open.
    EXPECT_EQ(bad.error().to_string().rfind("the server closed a stream during the handshake: ", 0),
              0u)
        << bad.error().to_string();
    // Two streams sent a record under the wrong secret, hence 2. The server counts on its own
    // time, so the number may arrive after the client has seen the close.
    EXPECT_TRUE(test_time::eventually([&] { return f.server->tcp().records_refused() == 2; }));

    // The waiting handshake is untouched: its second stream completes it.
    auto second = f.connect(1).front();
    // Copying the first hello keeps its session id and client nonce, so the record joins the
    // waiting handshake instead of opening another.
    StreamHello h2 = first;
    h2.stream_index = 1;
    ASSERT_TRUE(second->write_all(build_stream_hello(f.ticket.wire_secret, h2)));
    StreamReplyRecord reply2{};
    ASSERT_TRUE(second->read_exact(reply2));
    // Bytes 4 to 19 of a reply are the 16-byte server nonce. It must be the same for both streams,
    // since the session master is derived from it.
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 20, reply2.begin() + 4))
        << "one server nonce per handshake";
    EXPECT_TRUE(test_time::eventually([&] { return f.server->tcp().sessions_started() == 1; }));
}

TEST(TcpHandshake, RecordsThatCannotJoinASessionAreRefused) {
    Fixture f;
    const uint32_t id = f.ticket.ids.front();
    proto::Nonce nonce{};
    proto::random_bytes(nonce);
    struct Case {
        const char* what;
        StreamHello hello;
        bool other_secret = false;
    };
    // The hello's fields are id, nonce, index and count, and each case spoils one thing. With a
    // count of 3 the indexes run from 0 to 2, so 3 is the first one out of range; 65 is one above
    // the limit of 64.
    const Case cases[] = {
        {"index beyond the count", {id, nonce, 3, 3}},
        {"no streams", {id, nonce, 0, 0}},
        {"more than 64 streams", {id, nonce, 0, 65}},
        {"unknown session", {id + 1000, nonce, 0, 1}},
        {"lane id of the ticket other than the first", {id + 1, nonce, 0, 1}},
        {"sealed with another secret", {id, nonce, 0, 1}, true},
    };
    proto::Secret other = f.ticket.wire_secret;
    other[31] ^= 0x80;
    for (const auto& c : cases) {
        auto sock = f.connect(1).front();
        ASSERT_TRUE(sock->write_all(
            build_stream_hello(c.other_secret ? other : f.ticket.wire_secret, c.hello)));
        StreamReplyRecord reply{};
        auto r = sock->read_exact(reply);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), "connection closed by the other side") << c.what;
    }

    // The same index twice, or a count that differs from the handshake's.
    auto a = f.connect(1).front();
    ASSERT_TRUE(a->write_all(build_stream_hello(f.ticket.wire_secret, {id, nonce, 0, 2})));
    StreamReplyRecord reply{};
    // This record is accepted, so its handshake of two streams is pending when the two records
    // below try to join it.
    ASSERT_TRUE(a->read_exact(reply));
    // The first repeats index 0 with the right count. The second has the free index 1 but claims 3
    // streams where the handshake began with 2.
    for (StreamHello again : {StreamHello{id, nonce, 0, 2}, StreamHello{id, nonce, 1, 3}}) {
        auto b = f.connect(1).front();
        ASSERT_TRUE(b->write_all(build_stream_hello(f.ticket.wire_secret, again)));
        EXPECT_FALSE(b->read_exact(reply));
    }
    // The six cases of the table and the two records that clashed make 8. The record sent on a was
    // taken, so it is not among them.
    EXPECT_EQ(f.server->tcp().records_refused(), std::size(cases) + 2);
    EXPECT_EQ(f.server->tcp().sessions_started(), 0u);
}

TEST(TcpHandshake, SixtyFiveStreamsAreRefusedByTheClientBeforeAnyRecord) {
    Fixture f;
    // The fixture opens all 65 connections first; only then does stream_handshake look at the
    // count and turn it down.
    auto r = f.handshake(65, f.ticket.wire_secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "between 1 and 64 streams");
    // The client closed all 65 without a byte: the server read no record.
    ASSERT_TRUE(test_time::eventually([&] { return f.server->tcp().records_refused() == 65; }));
    // Shows that the connections did reach the server, so the zero records below mean that nothing
    // was sent.
    EXPECT_EQ(f.server->tcp().connections_accepted(), 65u);
    EXPECT_EQ(f.server->tcp().records_read(), 0u);
}

TEST(TcpHandshake, SilentConnectionsAndUnfinishedHandshakesTimeOut) {
    Fixture f;
    // Two different waits: this connection never sends a record, while the other sends a good one
    // for stream 0 of 2 and its second stream never comes.
    auto silent = f.connect(1).front();
    auto half = f.connect(1).front();
    StreamHello h{f.ticket.ids.front(), {}, 0, 2};
    proto::random_bytes(h.client_nonce);
    ASSERT_TRUE(half->write_all(build_stream_hello(f.ticket.wire_secret, h)));
    StreamReplyRecord reply{};
    // Takes the reply out of the way, so the one-byte read below can end only when the server
    // closes the connection.
    ASSERT_TRUE(half->read_exact(reply));
    // Both are closed by the server after its 2 s handshake time.
    std::array<uint8_t, 1> byte{};
    EXPECT_EQ(silent->read_exact(byte).error().to_string(), "connection closed by the other side");
    EXPECT_EQ(half->read_exact(byte).error().to_string(), "connection closed by the other side");
    EXPECT_EQ(f.server->tcp().sessions_started(), 0u);
}

TEST(TcpHandshake, TicketIsGoodOnBothPortsUnderTheDerivedSecret) {
    Fixture f;
    auto parsed = parse_ticket(f.ticket.link());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->d, "upload");
    EXPECT_EQ(parsed->h, "127.0.0.1");
    EXPECT_EQ(parsed->p, f.server->udp().address().port());
    EXPECT_EQ(parsed->t, f.server->tcp().address().port());
    EXPECT_EQ(parsed->i, f.ticket.ids);
    // This compares the derivation with itself and would still hold if the function changed. The
    // fixed answer below is what pins its result.
    EXPECT_EQ(wire_secret_of(parsed->s), f.ticket.wire_secret);
    // Known answer from Python's hmac module.
    EXPECT_EQ(hex_encode(wire_secret_of("ticket-secret-1")),
              "89a3d16b474d1baadd31b3f562a93272122e911db7ad5d87de29558048f36120");
}

// The server's reply bytes rebuilt by a script with Python's `cryptography`.
TEST(TcpHandshake, ReplyBytesMatchAnIndependentImplementation) {
    Fixture f;
    const auto script = engine::test_support::source_root() / "vantoro-engine" / "tests" /
                        "stream_handshake_check.py";
    ASSERT_TRUE(std::filesystem::exists(script));
    proto::Nonce client{};
    proto::random_bytes(client);
    const uint32_t id = f.ticket.ids.front();
    auto sock = f.connect(1).front();
    // The index 0 and the count 1 in the record are repeated as plain text in the command below,
    // so they have to be changed together.
    const uint16_t index = 0;
    const auto record = build_stream_hello(f.ticket.wire_secret, {id, client, index, 1});
    ASSERT_TRUE(sock->write_all(record));
    StreamReplyRecord reply{};
    ASSERT_TRUE(sock->read_exact(reply));
    proto::Nonce server{};
    std::copy(reply.begin() + 4, reply.begin() + 20, server.begin());
    const auto master = proto::session_master(f.ticket.wire_secret, client, server);
    // No socket is needed, since only the derived keys are looked at. The role decides which
    // direction's keys go to the writer and which to the reader.
    const StreamConn conn = make_stream_conn(nullptr, master, index, StreamRole::Client);
    auto keys_hex = [](const proto::PacketKeys& k) {
        return hex_encode(k.key()) + hex_encode(k.iv());
    };
    // The script gets its values by position, so their order matters. Quotes keep a path with
    // spaces in one piece, and 2>&1 brings Python's error text into run.out, where the failure
    // message shows it.
    const std::string cmd = "python3 '" + script.string() + "' " +
                            hex_encode(f.ticket.wire_secret) + " " + hex_encode(client) + " " +
                            std::to_string(id) + " 0 1 " + hex_encode(server) + " " +
                            hex_encode(record) + " " + hex_encode(reply) + " " +
                            keys_hex(conn.writer.keys) + " " + keys_hex(conn.reader.keys) + " 2>&1";
    const auto run = engine::test_support::run_command(cmd);
    EXPECT_EQ(run.status, 0) << run.out;
    // Compares the whole output, so a stray warning from Python fails the test too.
    EXPECT_EQ(run.out, "handshake bytes match\n");
}

}  // namespace
