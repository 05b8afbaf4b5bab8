/*
 * Sets up a group of streams that share one session. The client sends a hello on each connection,
 * then collects the replies, and both records are sealed with keys derived from the secret and the
 * nonces. The session master that comes out of the two nonces gives each stream its own keys per
 * direction. A failure on one connection shuts down the whole group, so the caller gets a full set
 * or none.
 */
#include "vantoro/engine/stream/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "vantoro/proto/random.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/byte_order.hpp"

namespace vantoro::engine {
namespace {

constexpr uint8_t kMagic[4] = {'V', 'T', 'S', '1'};
// Leading bytes of the hello that stay readable: 4 magic, 4 session id, 16 nonce, 2 index, 1 zero
// and 1 count make 28.
constexpr size_t kHelloAad = 28;
// The reply's readable part is the 4 magic bytes and the 16-byte server nonce, 20 in all.
constexpr size_t kReplyAad = 20;

// Shuts down both directions before letting go of the pointers, because other holders may still
// share a socket; null entries are skipped.
void close_all(std::vector<StreamSocketPtr>& connections) {
    for (auto& c : connections) {
        if (c) c->shutdown_both();
    }
    connections.clear();
}

}  // namespace

// The key depends on the nonce, which a group shares, so the stream index goes into the packet
// number to tell its hellos apart.
StreamHelloRecord build_stream_hello(const proto::Secret& secret, const StreamHello& hello) {
    StreamHelloRecord r{};
    std::memcpy(r.data(), kMagic, 4);
    put_be(r.data() + 4, hello.session_id, 4);
    std::memcpy(r.data() + 8, hello.client_nonce.data(), 16);
    r[24] = static_cast<uint8_t>(hello.stream_index >> 8);
    r[25] = static_cast<uint8_t>(hello.stream_index);
    r[26] = 0;
    r[27] = hello.stream_count;
    proto::seal_packet(proto::hello_keys(secret, hello.client_nonce),
                       stream_handshake_packet_number(hello.stream_index), r, kHelloAad);
    return r;
}

// The nonce and index have to be read before the record is opened, since the key and packet number
// come from them. The caller sees the fields only if opening succeeds.
Result<StreamHello> open_stream_hello(const proto::Secret& secret, StreamHelloRecord record) {
    if (!std::equal(kMagic, kMagic + 4, record.begin())) {
        return fail("unexpected record on a stream");
    }
    StreamHello h;
    h.session_id = static_cast<uint32_t>(get_be(record.data() + 4, 4));
    std::memcpy(h.client_nonce.data(), record.data() + 8, 16);
    // High byte first: bytes 1 and 2 give 1 * 256 + 2 = 258.
    h.stream_index = static_cast<uint16_t>((record[24] << 8) | record[25]);
    h.stream_count = record[27];
    if (record[26] != 0) return fail("unexpected record on a stream");
    VT_TRY(proto::open_packet(proto::hello_keys(secret, h.client_nonce),
                              stream_handshake_packet_number(h.stream_index), record, kHelloAad));
    return h;
}

StreamReplyRecord build_stream_reply(const proto::SessionMaster& master,
                                     const proto::Nonce& server_nonce, uint16_t index) {
    StreamReplyRecord r{};
    std::memcpy(r.data(), kMagic, 4);
    std::memcpy(r.data() + 4, server_nonce.data(), 16);
    proto::seal_packet(proto::hello_reply_keys(master), stream_handshake_packet_number(index), r,
                       kReplyAad);
    return r;
}

// The two roles mirror each other: what the client writes as ClientToServer, the server reads with
// the same direction's keys. Both frame counters start at 0 and must advance in step with the
// other end.
StreamConn make_stream_conn(StreamSocketPtr socket, const proto::SessionMaster& master,
                            uint16_t index, StreamRole role) {
    const auto ours = role == StreamRole::Client ? proto::Direction::ClientToServer
                                                 : proto::Direction::ServerToClient;
    const auto theirs = role == StreamRole::Client ? proto::Direction::ServerToClient
                                                   : proto::Direction::ClientToServer;
    StreamHalf reader{socket, proto::stream_keys(master, theirs, index), 0};
    StreamHalf writer{socket, proto::stream_keys(master, ours, index), 0};
    return StreamConn{std::move(socket), std::move(reader), std::move(writer)};
}

Result<std::vector<StreamConn>> stream_handshake_with_nonce(
    std::vector<StreamSocketPtr> connections, const proto::Secret& secret, uint32_t session_id,
    const proto::Nonce& client_nonce) {
    const size_t n = connections.size();
    // The upper bound also keeps the count within the single byte the hello has for it.
    if (n == 0 || n > kMostStreams) {
        close_all(connections);
        return fail("between 1 and 64 streams");
    }
    // Every record goes out before any answer is awaited, so the streams
    // wait for the network once, not once each.
    for (size_t i = 0; i < n; ++i) {
        const StreamHelloRecord record = build_stream_hello(
            secret, {session_id, client_nonce, static_cast<uint16_t>(i), static_cast<uint8_t>(n)});
        if (auto w = connections[i]->write_all(record); !w) {
            close_all(connections);
            return fail(std::move(w).error().context("cannot start a stream"));
        }
    }
    std::vector<StreamConn> streams;
    streams.reserve(n);
    proto::Nonce first_server_nonce{};
    for (size_t i = 0; i < n; ++i) {
        const auto index = static_cast<uint16_t>(i);
        StreamReplyRecord reply{};
        if (auto r = connections[i]->read_exact(reply); !r) {
            close_all(connections);
            return fail(
                std::move(r).error().context("the server closed a stream during the handshake"));
        }
        if (!std::equal(kMagic, kMagic + 4, reply.begin())) {
            close_all(connections);
            return fail("unexpected answer on a stream");
        }
        proto::Nonce server_nonce{};
        std::memcpy(server_nonce.data(), reply.data() + 4, 16);
        // The first reply sets the nonce that the later ones must repeat; a different one means
        // that connection reached another session.
        if (i == 0) {
            first_server_nonce = server_nonce;
        } else if (server_nonce != first_server_nonce) {
            close_all(connections);
            return fail("streams answered by different sessions");
        }
        // The master needs the server's nonce, so it can be derived only now; opening the reply
        // with keys from it shows that the server holds the same secret.
        const proto::SessionMaster master =
            proto::session_master(secret, client_nonce, server_nonce);
        if (auto opened =
                proto::open_packet(proto::hello_reply_keys(master),
                                   stream_handshake_packet_number(index), reply, kReplyAad);
            !opened) {
            close_all(connections);
            return fail(std::move(opened).error().context("stream handshake failed"));
        }
        streams.push_back(make_stream_conn(connections[i], master, index, StreamRole::Client));
    }
    return streams;
}

// Draws a fresh client nonce for each handshake, so the derived keys differ even when the secret
// and session id repeat.
Result<std::vector<StreamConn>> stream_handshake(std::vector<StreamSocketPtr> connections,
                                                 const proto::Secret& secret, uint32_t session_id) {
    proto::Nonce client_nonce{};
    proto::random_bytes(client_nonce);
    return stream_handshake_with_nonce(std::move(connections), secret, session_id, client_nonce);
}

}  // namespace vantoro::engine
