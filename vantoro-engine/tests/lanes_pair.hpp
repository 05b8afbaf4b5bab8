#pragma once
// Two ends of lanes on loopback with the keys a hello would have given them,
// for tests that need lanes without a server.

#include <netinet/in.h>

#include <utility>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine::testing {

struct LanePair {
    LaneConn client;
    LaneConn server;
};

inline proto::SessionMaster test_master(uint8_t seed = 7) {
    proto::SessionMaster m{};
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i);
    return m;
}

inline LanePair lane_pair(uint32_t conn_id = 42, uint64_t datagram_size = 1472,
                          const proto::SessionMaster& master = test_master(),
                          UdpSys& client_sys = system_udp(), UdpSys& server_sys = system_udp()) {
    auto a = open_lane_socket(SocketAddress::unspecified(AF_INET), client_sys).value();
    auto b = open_lane_socket(SocketAddress::unspecified(AF_INET), server_sys).value();
    auto a_addr = lane_local_address(a).value();
    auto b_addr = lane_local_address(b).value();
    uint64_t now = mono_now_ns();
    LanePair p{make_lane_conn(master, LaneRole::Client, std::move(a), b_addr, conn_id,
                              datagram_size, {"pace", "until", "checkprog"}, now),
               make_lane_conn(master, LaneRole::Server, std::move(b), a_addr, conn_id,
                              datagram_size, {"pace", "until", "checkprog"}, now)};
    return p;
}

// Puts one end of a pair on `clock`: its socket's waits and deadlines, and
// the times it last heard and sent, which start the silence limit.
inline void run_on(LaneConn& lane, Clock& clock) {
    lane.socket.clock = &clock;
    lane.last_recv_at = lane.last_send_at = clock.now_ns();
}

// `n` lane pairs of one session, lane ids 100, 101, ...
inline std::pair<std::vector<LaneConn>, std::vector<LaneConn>> lane_pairs(
    size_t n, uint64_t datagram_size = 1472, UdpSys& client_sys = system_udp(),
    UdpSys& server_sys = system_udp()) {
    std::vector<LaneConn> clients, servers;
    for (size_t i = 0; i < n; ++i) {
        auto p = lane_pair(static_cast<uint32_t>(100 + i), datagram_size, test_master(), client_sys,
                           server_sys);
        clients.push_back(std::move(p.client));
        servers.push_back(std::move(p.server));
    }
    return {std::move(clients), std::move(servers)};
}

}  // namespace vantoro::engine::testing
