#pragma once
// Opens the lanes of a session: lane 0 with the probing hello (or a fixed IP
// packet size), then every further lane at lane 0's settled size, each on a
// thread of its own. The receive-side session and the tests start from here.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct LaneTarget {
    SocketAddress peer;
    proto::Secret secret{};
    std::vector<uint32_t> ids;               // the session's lane ids, lane 0 first
    uint64_t lanes = 1;                      // asked for: clamped to 1..16 and to the ids given
    std::optional<uint64_t> ip_packet_size;  // lane 0's size instead of probing
    uint64_t lane0_budget_ns = 10'000'000'000;
};

// The connected lanes in lane order, or the first error (no socket left open).
Result<std::vector<LaneConn>> connect_lanes(const LaneTarget& target);

}  // namespace vantoro::engine
