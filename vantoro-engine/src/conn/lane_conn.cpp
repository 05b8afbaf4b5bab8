/*
 * Builds the state of an open lane from what the hello settled. The role picks the key directions:
 * a client seals client-to-server and opens server-to-client, a server the reverse, so each end
 * opens what the other sealed. Both activity times start at `now`, so a new lane does not look
 * idle.
 */
#include "vantoro/engine/conn/lane_conn.hpp"

#include <utility>

namespace vantoro::engine {

LaneConn make_lane_conn(const proto::SessionMaster& master, LaneRole role, LaneSocket socket,
                        const SocketAddress& peer, uint32_t conn_id, uint64_t datagram_size,
                        std::vector<std::string> peer_features, uint64_t now) {
    using proto::Direction;
    Direction seal =
        role == LaneRole::Client ? Direction::ClientToServer : Direction::ServerToClient;
    Direction open =
        role == LaneRole::Client ? Direction::ServerToClient : Direction::ClientToServer;
    LaneConn c;
    c.seal_keys = std::make_unique<proto::EpochKeyCache>(master, seal);
    c.open_keys = std::make_unique<proto::EpochKeyCache>(master, open);
    c.peer_addr = peer;
    c.socket = std::move(socket);
    c.send_buf.reserve(2048);
    c.peer_features = std::move(peer_features);
    c.datagram_size = datagram_size;
    c.last_recv_at = now;
    c.last_send_at = now;
    c.conn_id = conn_id;
    return c;
}

}  // namespace vantoro::engine
