/*
 * Turns payloads into sealed datagrams and received datagrams back into payloads. Sending lays out
 * header, payload and tag space in one buffer and seals it there; opening checks the header first,
 * then decrypts with the key chosen by the packet number. The returned payload points into the
 * caller's datagram, so it lasts only as long as that buffer's contents.
 */
#include "conn/lane_packets.hpp"

#include <utility>

#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

Result<uint64_t> send_lane_packet(LaneConn& lane, proto::PacketKind kind,
                                  std::span<const uint8_t> payload) {
    uint64_t pn = lane.next_pn++;
    // Borrows the lane's buffer to reuse its capacity; it is handed back before the send result is
    // looked at, so a failed send keeps it too.
    std::vector<uint8_t> buf = std::move(lane.send_buf);
    buf.assign(proto::kHeaderLen, 0);
    proto::encode_header({pn, lane.conn_id, static_cast<uint8_t>(kind), 1}, buf);
    buf.insert(buf.end(), payload.begin(), payload.end());
    buf.resize(buf.size() + proto::kTagLen, 0);
    proto::seal_with_epoch_key(*lane.seal_keys, pn, buf);
    auto sent = udp_send_batch(lane.socket, lane.peer_addr, buf.data(), buf.size(), false, 0);
    lane.send_buf = std::move(buf);
    lane.last_send_at = lane.socket.clock->now_ns();
    if (!sent) return std::unexpected(std::move(sent).error());
    return pn;
}

Result<OpenedPacket> open_lane_datagram(LaneConn& lane, std::span<uint8_t> datagram,
                                        const proto::PlaceRest* place) {
    auto header = proto::check_lane_datagram(datagram, lane.conn_id);
    if (!header) return std::unexpected(std::move(header).error());
    const bool data = header->kind == static_cast<uint8_t>(proto::PacketKind::Data);
    auto len = proto::open_with_epoch_key(*lane.open_keys, header->pn, datagram,
                                          proto::kDataFieldsLen, data ? place : nullptr);
    if (!len) return std::unexpected(std::move(len).error());
    return OpenedPacket{*header, datagram.subspan(proto::kHeaderLen, *len)};
}

}  // namespace vantoro::engine
