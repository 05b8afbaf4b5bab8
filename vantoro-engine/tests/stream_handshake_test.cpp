/*
 * Runs the client's handshake against a fake server on its own thread and checks the records, the
 * derived keys and ways it can fail. The client's sockets are moved into the handshake, while the
 * test keeps the far ends as plain descriptors, on which it sees what was sent and whether the
 * connection was closed. The fake server's results may be read only after its thread was joined. A
 * last test compares the bytes with those of a Python script.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {
namespace {

proto::Secret test_secret() {
    proto::Secret s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
    return s;
}

proto::Nonce nonce_of(uint8_t base) {
    proto::Nonce n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(base + i);
    return n;
}

const proto::Nonce kServerNonce = nonce_of(0x40);
constexpr uint32_t kSessionId = 0x01020304;

// Our ends of n connected socket pairs and the far ends a fake server plays.
struct Pairs {
    // Moved into the handshake, which then holds the last references. That is why a failed
    // handshake can be seen as a close at the far ends.
    std::vector<StreamSocketPtr> client;
    std::vector<int> server;
    ~Pairs() {
        for (int fd : server) ::close(fd);
    }
};

Pairs make_pairs(size_t n) {
    Pairs p;
    for (size_t i = 0; i < n; ++i) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        p.client.push_back(std::make_shared<StreamSocket>(fds[0]));
        p.server.push_back(fds[1]);
    }
    return p;
}

// Takes as many reads as needed; false means the stream ended or failed before len bytes came.
bool read_all(int fd, uint8_t* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(fd, out + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads every client record, checks it, and answers each stream with
// `answer(i, reply)` applied to the honest reply; `close_at` closes that
// stream instead of answering.
struct FakeServer {
    std::vector<StreamHello> hellos;
    std::vector<StreamHelloRecord> records;
    // Turns false when a hello is cut short or does not open. The run then ends without a single
    // answer, and the vectors hold fewer entries than there are streams.
    bool all_opened = true;

    void run(const std::vector<int>& fds,
             const std::function<void(size_t, StreamReplyRecord&)>& answer, int close_at = -1) {
        // Nothing is answered until the hello of each stream was read, so a client that waited for
        // one answer before sending the next hello would hang here.
        for (size_t i = 0; i < fds.size(); ++i) {
            StreamHelloRecord rec{};
            if (!read_all(fds[i], rec.data(), rec.size())) {
                all_opened = false;
                return;
            }
            records.push_back(rec);
            auto h = open_stream_hello(test_secret(), rec);
            if (!h) {
                all_opened = false;
                return;
            }
            hellos.push_back(*h);
            // A shutdown ends the connection in both directions but leaves the descriptor valid
            // for its owner, who still closes it.
            if (static_cast<int>(i) == close_at) ::shutdown(fds[i], SHUT_RDWR);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (static_cast<int>(i) == close_at) continue;
            const auto master =
                proto::session_master(test_secret(), hellos[i].client_nonce, kServerNonce);
            StreamReplyRecord reply =
                build_stream_reply(master, kServerNonce, static_cast<uint16_t>(i));
            answer(i, reply);
            // The client may have given up and closed after an earlier answer. MSG_NOSIGNAL turns
            // that into an error return instead of a signal that would end the test program.
            if (::send(fds[i], reply.data(), reply.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(reply.size())) {
                return;
            }
        }
    }
};

// True when every far end sees the connection closed with nothing (more)
// sent; a close that dropped unread answers shows as a reset.
bool all_closed_without_data(const std::vector<int>& fds, bool reset_allowed = false) {
    for (int fd : fds) {
        uint8_t b;
        // Waits until the client's end closes or sends: 0 is a plain close, and a received byte
        // makes the check fail.
        const ssize_t n = ::recv(fd, &b, 1, 0);
        if (n == 0) continue;
        if (n < 0 && reset_allowed && errno == ECONNRESET) continue;
        return false;
    }
    return true;
}

TEST(StreamHandshake, RecordsOfOneSession) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{64}}) {
        Pairs p = make_pairs(n);
        FakeServer server;
        std::thread t([&] { server.run(p.server, [](size_t, StreamReplyRecord&) {}); });
        auto streams = stream_handshake(std::move(p.client), test_secret(), kSessionId);
        t.join();
        ASSERT_TRUE(streams.has_value()) << streams.error().to_string();
        ASSERT_EQ(streams->size(), n);
        ASSERT_TRUE(server.all_opened);
        ASSERT_EQ(server.records.size(), n);
        for (size_t i = 0; i < n; ++i) {
            const auto& r = server.records[i];
            EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "VTS1");
            EXPECT_EQ(server.hellos[i].session_id, kSessionId);
            EXPECT_EQ(server.hellos[i].client_nonce, server.hellos[0].client_nonce);
            // Index and count take two bytes each, high byte first: the last of 64 streams has 0,
            // 63 and then 0, 64.
            EXPECT_EQ(r[24], i >> 8);
            EXPECT_EQ(r[25], i & 0xFF);
            EXPECT_EQ(r[26], 0);
            EXPECT_EQ(r[27], n);
            // Two records of one session differ only in the index and the tag.
            EXPECT_TRUE(std::equal(r.begin(), r.begin() + 24, server.records[0].begin()));
            EXPECT_EQ((*streams)[i].reader.frame_counter, 0u);
            EXPECT_EQ((*streams)[i].writer.frame_counter, 0u);
        }
        // Every stream got keys of its own, and the writer's are the server's reading keys.
        const auto master =
            proto::session_master(test_secret(), server.hellos[0].client_nonce, kServerNonce);
        const auto last = static_cast<uint16_t>(n - 1);
        // Deriving keys needs no socket. The server's side of the last stream gives the expected
        // values, crossed over: what the client writes with, the server reads with.
        const auto server_side = make_stream_conn(nullptr, master, last, StreamRole::Server);
        EXPECT_EQ((*streams)[last].writer.keys.key(), server_side.reader.keys.key());
        EXPECT_EQ((*streams)[last].reader.keys.iv(), server_side.writer.keys.iv());
        if (n > 1) {
            EXPECT_NE((*streams)[0].writer.keys.key(), (*streams)[1].writer.keys.key());
        }
    }
}

TEST(StreamHandshake, StreamCountRefusedBeforeAnythingIsWritten) {
    // Just outside the range on each side. No server thread runs, as the refusal must come before
    // the client waits for an answer. With 0 streams there is no far end to look at, so only the
    // error counts.
    for (size_t n : {size_t{0}, size_t{65}}) {
        Pairs p = make_pairs(n);
        auto streams = stream_handshake(std::move(p.client), test_secret(), kSessionId);
        ASSERT_FALSE(streams.has_value());
        EXPECT_EQ(streams.error().to_string(), "between 1 and 64 streams");
        EXPECT_TRUE(all_closed_without_data(p.server)) << n;
    }
}

TEST(StreamHandshake, TamperedAnswers) {
    struct Case {
        const char* what;
        size_t stream;
        size_t byte;
        const char* error;
    };
    const char* kTamper = "stream handshake failed: packet failed the tamper check";
    // A reply is 36 bytes: magic in 0 to 3, nonce in 4 to 19, tag in 20 to 35. The nonce of stream
    // 0 has no earlier one to compare with, so a change there shows only as a failed tag, while a
    // changed nonce on stream 1 is caught by comparing it with stream 0's.
    const Case cases[] = {
        {"magic of stream 0", 0, 0, "unexpected answer on a stream"},
        {"magic of stream 1", 1, 3, "unexpected answer on a stream"},
        {"nonce of stream 0", 0, 4, kTamper},
        {"nonce of stream 1", 1, 19, "streams answered by different sessions"},
        {"tag of stream 0", 0, 20, kTamper},
        {"tag of stream 1", 1, 35, kTamper},
    };
    for (const auto& c : cases) {
        Pairs p = make_pairs(3);
        FakeServer server;
        std::thread t([&] {
            server.run(p.server, [&](size_t i, StreamReplyRecord& reply) {
                if (i == c.stream) reply[c.byte] ^= 0x01;
            });
        });
        auto streams = stream_handshake(std::move(p.client), test_secret(), kSessionId);
        t.join();
        ASSERT_FALSE(streams.has_value()) << c.what;
        EXPECT_EQ(streams.error().to_string(), c.error) << c.what;
        // Every connection is closed, handshaken or not.
        EXPECT_TRUE(all_closed_without_data(p.server, true)) << c.what;
    }
}

TEST(StreamHandshake, AnotherSessionsNonceOnALaterStream) {
    Pairs p = make_pairs(2);
    FakeServer server;
    std::thread t([&] {
        server.run(p.server, [&](size_t i, StreamReplyRecord& reply) {
            if (i != 1) return;
            // A properly sealed answer of another session.
            const proto::Nonce other = nonce_of(0x77);
            const auto master =
                proto::session_master(test_secret(), server.hellos[1].client_nonce, other);
            // The tag of this answer is valid for its own nonce, so only the comparison with the
            // nonce of stream 0 can refuse it.
            reply = build_stream_reply(master, other, 1);
        });
    });
    auto streams = stream_handshake(std::move(p.client), test_secret(), kSessionId);
    t.join();
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(streams.error().to_string(), "streams answered by different sessions");
}

TEST(StreamHandshake, WrongSecretIsATamperedRecord) {
    proto::Secret other = test_secret();
    // One flipped bit, 0xA0 to 0xA1, is enough for the tag to fail. The opener reports a wrong
    // secret just as it reports changed bytes.
    other[0] ^= 1;
    const StreamHelloRecord rec = build_stream_hello(other, {kSessionId, nonce_of(1), 0, 1});
    auto opened = open_stream_hello(test_secret(), rec);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), "packet failed the tamper check");
}

TEST(StreamHandshake, ServerClosesOverLoopbackTcp) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    // The bind left the port at 0 for the system to choose; this puts the chosen port in addr,
    // which the connects below use.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    std::vector<StreamSocketPtr> conns;
    for (int i = 0; i < 2; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Both connects can succeed before the first accept, since the system completes them into
        // the listen queue.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        conns.push_back(std::make_shared<StreamSocket>(fd));
        ASSERT_TRUE(conns.back()->set_receive_timeout_ms(30'000).has_value());
    }
    // Accepted in the order of connecting, so accepted[i] faces conns[i]; the fake server takes
    // the position as the stream index.
    std::vector<int> accepted;
    for (int i = 0; i < 2; ++i)
        accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);

    FakeServer server;
    // Stream 0 gets an honest answer and stream 1 is shut down after its hello, so a single closed
    // stream fails the whole handshake.
    std::thread t([&] { server.run(accepted, [](size_t, StreamReplyRecord&) {}, /*close_at=*/1); });
    auto streams = stream_handshake(std::move(conns), test_secret(), kSessionId);
    t.join();
    for (int fd : accepted) ::close(fd);
    ASSERT_FALSE(streams.has_value());
    EXPECT_TRUE(streams.error().to_string().starts_with(
        "the server closed a stream during the handshake: "))
        << streams.error().to_string();
    EXPECT_EQ(streams.error().links().size(), 2u);
}

TEST(StreamHandshake, BytesMatchAnIndependentImplementation) {
    const proto::Secret secret = test_secret();
    const proto::Nonce client = nonce_of(0x10);
    for (uint16_t index : {uint16_t{0}, uint16_t{5}}) {
        // The stream count 8 is written again in the command below. The two must agree, or the
        // script would be told of another record than the one built here.
        const StreamHelloRecord record = build_stream_hello(secret, {kSessionId, client, index, 8});
        const auto master = proto::session_master(secret, client, kServerNonce);
        const StreamReplyRecord reply = build_stream_reply(master, kServerNonce, index);
        const StreamConn conn = make_stream_conn(nullptr, master, index, StreamRole::Client);
        auto keys_hex = [](const proto::PacketKeys& k) {
            return hex_encode(k.key()) + hex_encode(k.iv());
        };
        const std::filesystem::path script =
            test_support::source_root() / "vantoro-engine" / "tests" / "stream_handshake_check.py";
        // The script gets its arguments by position, so their order must stay: the inputs mixed
        // with the record, the reply and the keys made here. The 2>&1 puts a Python traceback into
        // run.out, where a failed check prints it.
        const std::string cmd =
            "python3 '" + script.string() + "' " + hex_encode(secret) + " " + hex_encode(client) +
            " " + std::to_string(kSessionId) + " " + std::to_string(index) + " 8 " +
            hex_encode(kServerNonce) + " " + hex_encode(record) + " " + hex_encode(reply) + " " +
            keys_hex(conn.writer.keys) + " " + keys_hex(conn.reader.keys) + " 2>&1";
        const auto run = test_support::run_command(cmd);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, "handshake bytes match\n");
    }
}

}  // namespace
}  // namespace vantoro::engine
