#pragma once
// Sending and opening sealed lane packets on a lane connection. Every packet of
// a lane takes the lane's next packet number, which is never used twice.

#include <cstdint>
#include <span>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Seals `payload` as one packet of `kind` and sends it to the lane's peer: the
// packet number used, or the send error (the number stays used either way, and
// `last_send_at` is set).
Result<uint64_t> send_lane_packet(LaneConn& lane, proto::PacketKind kind,
                                  std::span<const uint8_t> payload);

struct OpenedPacket {
    proto::PacketHeader header;
    std::span<uint8_t> payload;  // inside the datagram's buffer
};

// The checks of an established lane's datagram and its opening in place with
// the epoch key of its packet number. A failure is a bad packet: the caller
// drops the datagram and counts it.
// With `place` for a data packet: the rest of its payload after the data
// fields is decrypted where `place` says (see proto::open_packet_placed), and
// the payload span's bytes behind the fields are then not the block's.
Result<OpenedPacket> open_lane_datagram(LaneConn& lane, std::span<uint8_t> datagram,
                                        const proto::PlaceRest* place = nullptr);

}  // namespace vantoro::engine
