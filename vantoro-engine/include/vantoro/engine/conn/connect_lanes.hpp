#pragma once
// Opens the lanes of a session: lane 0 with the probing hello (or a fixed IP
// packet size), then every further lane at lane 0's settled size, each on a
// thread of its own. The session's transport choice and the tests start from
// here.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/conn/lane_limit.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct LaneTarget {
    SocketAddress peer;
    proto::Secret secret{};
    std::vector<uint32_t> ids;  // the session's lane ids, lane 0 first
    uint64_t lanes = 1;         // asked for: clamped to 1..kMostLanes and to the ids given
    std::optional<uint64_t> ip_packet_size;  // lane 0's size instead of probing
    uint64_t lane0_budget_ns = 10'000'000'000;
    // Where every lane's socket calls go and the time its hello waits run on.
    UdpSys* sys = &system_udp();
    Clock* clock = &process_clock();
};

// How many lanes a session opens: `requested` with 0 counting as 1 and at
// most kMostLanes, and never more than there are lane ids.
uint64_t lanes_to_open(uint64_t requested, size_t id_count);

// The connected lanes in lane order, or the first error (no socket left
// open). Lane 0's success shows as the debug line "lane 0 connected ({n}
// lanes, one port)".
Result<std::vector<LaneConn>> connect_lanes(const LaneTarget& target);

// Opens lanes 1..n-1 (n = ids.size()) beside a connected lane 0, all at once
// on threads of their own, each with its own hello at lane 0's datagram size.
// The lanes come back in lane order, lane 0 first. Lane k's failure reads
// "lane {k} did not connect on UDP port {port}; use --lanes 1" over its own
// error; the lanes not yet collected then close on their own when their
// threads end.
Result<std::vector<LaneConn>> run_lane_threads(LaneConn lane0, const SocketAddress& peer,
                                               const proto::Secret& secret,
                                               std::span<const uint32_t> ids,
                                               UdpSys& sys = system_udp(),
                                               Clock& clock = process_clock());

}  // namespace vantoro::engine
