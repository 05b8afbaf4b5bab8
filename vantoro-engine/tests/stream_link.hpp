#pragma once
// Both ends of one handshaken stream over a socket pair, for stream tests:
// `client` as this program holds it, `server` with the directions reversed,
// and the raw descriptor of the server end.

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/handshake.hpp"

namespace vantoro::engine::testing {

struct Link {
    StreamConn client;
    StreamConn server;
    int server_fd = -1;
};

inline Link make_link(uint16_t index = 0) {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    proto::SessionMaster master{};
    for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7);
    return Link{
        make_stream_conn(std::make_shared<StreamSocket>(fds[0]), master, index, StreamRole::Client),
        make_stream_conn(std::make_shared<StreamSocket>(fds[1]), master, index, StreamRole::Server),
        fds[1]};
}

// Closes the server end: the client then sees the connection end.
inline void close_server(Link& l) {
    l.server.socket.reset();
    l.server.reader.socket.reset();
    l.server.writer.socket.reset();
    l.server_fd = -1;
}

// A frame buffer with room for the header and tag around `payload`.
inline std::vector<uint8_t> frame_buffer(std::string_view payload) {
    std::vector<uint8_t> b(payload.size() + kFrameOverhead);
    std::memcpy(b.data() + kFrameHeaderLen, payload.data(), payload.size());
    return b;
}

}  // namespace vantoro::engine::testing
