#pragma once
// The "VTS1" handshake that opens a session's TCP streams: every stream
// proves the ticket's wire secret with a sealed 44-byte record, the server
// answers each with one 36-byte record carrying its nonce, and both nonces
// give the session master from which every stream gets its own keys.

#include <array>
#include <cstdint>
#include <vector>

#include "vantoro/engine/stream/stream_socket.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr size_t kStreamHelloLen = 44;
inline constexpr size_t kStreamReplyLen = 36;
inline constexpr size_t kMostStreams = 64;

using StreamHelloRecord = std::array<uint8_t, kStreamHelloLen>;
using StreamReplyRecord = std::array<uint8_t, kStreamReplyLen>;

// One direction of one stream: its keys and frame counter over the shared
// socket. Owned by one thread at a time.
struct StreamHalf {
    StreamSocketPtr socket;
    proto::PacketKeys keys;
    uint64_t frame_counter = 0;
};

// One handshaken stream.
struct StreamConn {
    StreamSocketPtr socket;
    StreamHalf reader;
    StreamHalf writer;
};

// Which end of the streams this program plays: the client writes with the
// "c2s" keys and reads with "s2c"; the server the other way round.
enum class StreamRole : uint8_t { Client, Server };

// The fields of a client record.
struct StreamHello {
    uint32_t session_id = 0;
    proto::Nonce client_nonce{};
    uint16_t stream_index = 0;
    uint8_t stream_count = 0;
};

// The packet number that seals the handshake records of stream `index`.
constexpr uint64_t stream_handshake_packet_number(uint16_t index) {
    return (uint64_t{1} << 40) + index;
}

// The sealed client record of one stream.
StreamHelloRecord build_stream_hello(const proto::Secret& secret, const StreamHello& hello);
// The server's reading of a client record: its fields once the tag checks
// with the wire secret.
Result<StreamHello> open_stream_hello(const proto::Secret& secret, StreamHelloRecord record);
// The sealed server answer on stream `index`.
StreamReplyRecord build_stream_reply(const proto::SessionMaster& master,
                                     const proto::Nonce& server_nonce, uint16_t index);

// A stream's halves with the keys of `role`, both counters at 0.
StreamConn make_stream_conn(StreamSocketPtr socket, const proto::SessionMaster& master,
                            uint16_t index, StreamRole role);

// Runs the client side of the handshake over `connections` (stream 0
// first) and returns them as streams in the same order. Every failure closes
// all connections; more than 64 (or none) are refused before anything is
// written.
Result<std::vector<StreamConn>> stream_handshake(std::vector<StreamSocketPtr> connections,
                                                 const proto::Secret& secret, uint32_t session_id);
// The same with a given client nonce (the handshake draws a fresh one).
Result<std::vector<StreamConn>> stream_handshake_with_nonce(
    std::vector<StreamSocketPtr> connections, const proto::Secret& secret, uint32_t session_id,
    const proto::Nonce& client_nonce);

}  // namespace vantoro::engine
