#pragma once
// The records of one connected UDP lane: the state of its control channel and
// the lane connection itself, with its keys, packet numbers, datagram size and
// liveness times. The hello creates a lane connection; from then on it belongs
// to one lane at a time (the thread that runs the lane, or the session while no
// lane runs on it), and its socket closes with it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/keys.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kControlResendNs = 300'000'000;

// Reliable, ordered delivery of control messages over a lane: one message in
// flight at a time, numbered from 1, acknowledged by number.
struct ControlChannel {
    std::deque<std::string> outgoing;  // encoded messages waiting to be sent
    std::optional<std::string> in_flight;
    uint32_t in_flight_seq = 0;
    uint64_t in_flight_sent_at = 0;  // 0: not sent yet
    uint64_t resend_interval = kControlResendNs;
    uint32_t next_seq = 1;
    uint32_t received_seq = 0;  // highest number received in order
    bool ack_wanted = false;
    bool hold = false;  // the peer's messages are neither acknowledged nor delivered
};

// Which end of the lane this record is: the client seals "c2s" and opens
// "s2c"; a server's lane has the directions reversed.
enum class LaneRole : uint8_t { Client, Server };

struct LaneConn {
    std::unique_ptr<proto::EpochKeyCache> seal_keys;
    std::unique_ptr<proto::EpochKeyCache> open_keys;
    ControlChannel control;
    SocketAddress peer_addr;
    LaneSocket socket;
    std::vector<uint8_t> send_buf;  // reused for every single packet
    std::vector<std::string> peer_features;
    uint64_t next_pn = 0;
    uint64_t datagram_size = 0;
    uint64_t last_recv_at = 0;
    uint64_t last_send_at = 0;
    uint64_t bad_packets = 0;
    uint32_t conn_id = 0;
};

// The record a finished hello leaves: key caches on the session master in the
// role's directions, a fresh control channel, `send_buf` with room for 2048
// bytes, both liveness times at `now`.
LaneConn make_lane_conn(const proto::SessionMaster& master, LaneRole role, LaneSocket socket,
                        const SocketAddress& peer, uint32_t conn_id, uint64_t datagram_size,
                        std::vector<std::string> peer_features, uint64_t now);

}  // namespace vantoro::engine
