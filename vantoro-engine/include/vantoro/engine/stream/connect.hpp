#pragma once
// Opening one TCP stream to a server's transfer port.

#include <cstdint>

#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/stream/stream_socket.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint32_t kTcpConnectTimeoutMs = 3'000;

// Connects within the time-out ("cannot connect TCP {addr}" over the system
// error), then gives the socket a receive time-out of 30 s for the handshake.
Result<StreamSocketPtr> connect_tcp_stream(const SocketAddress& addr,
                                           uint32_t timeout_ms = kTcpConnectTimeoutMs);

}  // namespace vantoro::engine
