#pragma once
// Opening a lane: a sealed hello proves that both ends hold the session's
// secret and finds the datagram size the path carries. Without a fixed size the
// hello probes: to an IPv4 peer three hellos of 1472 bytes, then three of 1252,
// and so on (1452 for IPv6), falling to 1252 for good once a larger one is
// refused as too large; the length of the first acceptable reply becomes the
// lane's datagram size. With an IP packet size given, every hello has that size
// minus 28 bytes and nothing is probed.

#include <cstdint>
#include <optional>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/conn/lane_limit.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kHelloProbeV4 = 1472;
inline constexpr uint64_t kHelloProbeV6 = 1452;
inline constexpr uint64_t kHelloFallback = 1252;
inline constexpr uint64_t kHelloWaitNs = 300'000'000;
inline constexpr uint64_t kLaneConnectBudgetNs = 10'000'000'000;
// The smallest and largest IP packet sizes a lane can be opened with.
inline constexpr uint64_t kSmallestIpPacket = 1232 + 28;
inline constexpr uint64_t kLargestIpPacket = 65'535;

// Runs the hello on a fresh lane socket and takes the socket over: on success it
// lives on in the lane connection, on failure it is closed. `budget_ns` bounds
// the exchange; `lanes` is what the hello asks for; `ip_packet_size` fixes the
// datagram size (that value minus 28) instead of probing. The budget and the
// waits for replies run on the socket's clock, and so does the opened lane.
Result<LaneConn> udp_hello(LaneSocket socket, const SocketAddress& peer,
                           const proto::Secret& secret, uint64_t budget_ns, uint64_t lanes,
                           uint32_t conn_id, std::optional<uint64_t> ip_packet_size = {});

// A further lane of a session: a socket on the unspecified address of the peer's
// family, then the hello with a 10 s budget asking for 1 lane. The socket
// calls go to `sys` and its waits run on `clock`.
Result<LaneConn> connect_lane(const SocketAddress& peer, const proto::Secret& secret,
                              uint32_t conn_id, std::optional<uint64_t> ip_packet_size = {},
                              UdpSys& sys = system_udp(), Clock& clock = process_clock());

}  // namespace vantoro::engine
