#pragma once
// Connecting a session to a server's transfer port: UDP lanes or sealed TCP
// streams, chosen from the transfer options, with the fall-back from lanes to
// streams in automatic mode and the connection notes the worker passes on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantoro/engine/conn/connect_lanes.hpp"
#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/target.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Connected lanes, lane 0 first; lane k carries the k-th lane id.
struct LanesTransport {
    std::vector<LaneConn> lanes;
};

// Handshaken streams in stream order.
struct StreamsTransport {
    std::vector<StreamConn> streams;
    std::string label;    // "TCP x" and the stream count
    std::string peer_ip;  // the TCP address's IP, without port or brackets
    SocketAddress peer;   // the TCP address
    // What the streams were connected on; the stream stages read their time
    // on the clock and pace through the waits.
    Clock* clock = &process_clock();
    SocketWaits* waits = &system_waits();
};

using Transport = std::variant<LanesTransport, StreamsTransport>;

// Time lane 0's hello may take when UDP is forced, and in automatic mode
// before the streams are tried.
inline constexpr uint64_t kForcedUdpBudgetNs = 10'000'000'000;
inline constexpr uint64_t kAutoUdpBudgetNs = 3'000'000'000;

// "udp" opens lanes only, "tcp" streams only, anything else lanes and then,
// failing those, streams. `options.progress` turns the "vantoro: " notes of
// the automatic mode on. The lanes' socket calls go to `sys`, and their hello
// budget and waits run on `clock`; so do the TCP connects' waits and time-out.
Result<Transport> choose_transport(const SocketAddress& peer,
                                   const std::optional<SocketAddress>& tcp_peer,
                                   const proto::Secret& secret, const XferOptions& options,
                                   const std::vector<uint32_t>& lane_ids,
                                   UdpSys& sys = system_udp(), Clock& clock = process_clock());

// The session's lanes: `lanes_to_open` of the options' lane count; lane 0's
// hello (at the options' IP packet size, or probing when it is 0) within
// `budget_ns` on `clock`, then the further lanes in parallel.
Result<std::vector<LaneConn>> connect_udp_lanes(const SocketAddress& peer,
                                                const proto::Secret& secret,
                                                const XferOptions& options, uint64_t budget_ns,
                                                const std::vector<uint32_t>& lane_ids,
                                                UdpSys& sys = system_udp(),
                                                Clock& clock = process_clock());

struct ConnectedStreams {
    std::vector<StreamConn> streams;
    std::string label;
};

// `count` TCP connections opened in parallel, then the handshake over all of
// them with `session_id`. Each asks for the congestion control `congestion`
// (empty: the system's default); a refusal leaves the system's default. The
// connects wait through `waits`, their time-out measured on `clock`. The
// first connect to fail gives up the others, and the call returns only once
// every connect has ended: nothing of it touches `waits` or `clock` after.
Result<ConnectedStreams> connect_tcp_streams(const SocketAddress& tcp_peer, uint64_t count,
                                             const proto::Secret& secret, uint32_t session_id,
                                             std::string_view congestion,
                                             SocketWaits& waits = system_waits(),
                                             Clock& clock = process_clock());

// The address's IP as text: dotted for IPv4, RFC 5952 for IPv6 (no brackets,
// no port).
std::string ip_text(const SocketAddress& addr);

// What a session runs on: the lanes' socket calls, through which every wait
// of the session goes (the TCP connects' and the stream sender's pacing
// too), and the clock its budgets, waits and durations are read on. Both
// must outlive the session.
struct SessionSystem {
    UdpSys* sys = &system_udp();
    Clock* clock = &process_clock();
};

// The connection step both session drivers share: the target's addresses
// (no TCP address when `transport` is "udp"), its secret and lane ids. Its
// failures carry the ServerNotReached mark.
Result<Transport> connect_target(const SessionTarget& target, const XferOptions& options,
                                 const SessionSystem& system = {});

// The mark of a failure to reach or hear the server: its name did not
// resolve, or the connection step (hello, TCP connect, stream handshake)
// failed before the server's first message. Local failures never carry it.
struct ServerNotReached {};
Error mark_server_not_reached(Error error);
bool is_server_not_reached(const Error& error);

}  // namespace vantoro::engine
