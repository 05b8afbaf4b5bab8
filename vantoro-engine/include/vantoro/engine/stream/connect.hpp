#pragma once
// Opening one TCP stream to a server's transfer port.

#include <atomic>
#include <cstdint>

#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/engine/stream/stream_socket.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint32_t kTcpConnectTimeoutMs = 3'000;

// Connects within the time-out ("cannot connect TCP {addr}" over the system
// error), then gives the socket a receive time-out of 30 s for the handshake.
// The wait for the connection goes to `waits` and its time-out is measured on
// `clock`. Once `give_up` (when given) is set, a connect still under way ends
// within 50 ms with ECANCELED and touches neither `waits` nor `clock` again.
Result<StreamSocketPtr> connect_tcp_stream(const SocketAddress& addr,
                                           uint32_t timeout_ms = kTcpConnectTimeoutMs,
                                           SocketWaits& waits = system_waits(),
                                           Clock& clock = process_clock(),
                                           const std::atomic<bool>* give_up = nullptr);

}  // namespace vantoro::engine
