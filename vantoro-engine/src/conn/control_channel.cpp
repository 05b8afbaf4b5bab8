/*
 * Carries control messages over a lane whose datagrams may be lost, one message at a time: each
 * stays in flight and is sent again until the peer's ack reaches its number, and only then does
 * the next leave the queue. Messages enter through queue_control_msg, and send_control_packets,
 * called repeatedly with the current time, sends at most one packet per call. Incoming payloads
 * pass through recv_control_packets, which clears the acknowledged message and notes in
 * `lane.control` that an ack is owed. Sending that ack is left to a later send_control_packets.
 */
#include "vantoro/engine/conn/control_channel.hpp"

#include <algorithm>

#include "conn/lane_packets.hpp"
#include "debug.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/proto/peer_error.hpp"
#include "vantoro/proto/peer_text.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::engine {

namespace {

void debug_control(const char* what, uint32_t seq, uint32_t ack, std::span<const uint8_t> msg) {
    if (!debug_enabled()) return;
    debug_line(std::string("ctrl ") + what + " seq=" + std::to_string(seq) +
               " ack=" + std::to_string(ack) + " " +
               lossy_utf8(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())));
}

Result<uint64_t> send_control_payload(LaneConn& lane, uint32_t seq, std::string_view message) {
    std::vector<uint8_t> payload;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()),
                                   message.size());
    proto::encode_control(seq, lane.control.received_seq, bytes, payload);
    debug_control("send", seq, lane.control.received_seq, bytes);
    return send_lane_packet(lane, proto::PacketKind::Control, payload);
}

}  // namespace

size_t control_message_room(const LaneConn& lane) {
    constexpr size_t kFraming = proto::kLanePacketOverhead + proto::kControlFixedLen;
    size_t room = lane.datagram_size > kFraming ? lane.datagram_size - kFraming : 0;
    return std::min<size_t>(room, 65'535);
}

Result<size_t> queue_control_msg(LaneConn& lane, const proto::Msg& message) {
    std::string json = proto::msg_to_json(message);
    size_t room = control_message_room(lane);
    if (json.size() > room)
        return fail("control message of " + std::to_string(json.size()) +
                    " bytes does not fit one datagram (at most " + std::to_string(room) + ")");
    lane.control.outgoing.push_back(std::move(json));
    return lane.control.outgoing.size();
}

Result<void> send_control_packets(LaneConn& lane, uint64_t now, std::vector<uint64_t>& sent) {
    ControlChannel& c = lane.control;
    if (!c.in_flight && !c.outgoing.empty()) {
        c.in_flight = std::move(c.outgoing.front());
        c.outgoing.pop_front();
        c.in_flight_seq = c.next_seq++;
        // Zero marks a message not sent yet, so it goes out in this same call without waiting for
        // the resend interval.
        c.in_flight_sent_at = 0;
    }
    bool send_message =
        c.in_flight && (c.in_flight_sent_at == 0 || now >= c.in_flight_sent_at + c.resend_interval);
    Result<uint64_t> pn = 0;
    if (send_message) {
        c.in_flight_sent_at = now;
        pn = send_control_payload(lane, c.in_flight_seq, *c.in_flight);
    } else if (c.ack_wanted) {
        pn = send_control_payload(lane, 0, {});
    } else {
        return {};
    }
    if (!pn) return std::unexpected(std::move(pn).error());
    sent.push_back(*pn);
    // Reached only after a successful send; after a failed one the ack stays owed and the next
    // call tries again.
    c.ack_wanted = false;
    return {};
}

Result<std::optional<proto::Msg>> recv_control_packets(LaneConn& lane,
                                                       std::span<const uint8_t> payload) {
    auto fields = proto::decode_control(payload);
    if (!fields) return std::unexpected(std::move(fields).error());
    debug_control("recv", fields->seq, fields->ack, fields->message);
    ControlChannel& c = lane.control;
    if (c.in_flight && fields->ack >= c.in_flight_seq) c.in_flight.reset();
    if (fields->seq == 0 || c.hold) return std::nullopt;
    // Set before the order check so that a repeat is acknowledged again, as the first ack may have
    // been lost. With `received_seq` at 4, a packet numbered 4 or 6 only brings another ack of 4,
    // while 5 is accepted and raises it.
    c.ack_wanted = true;
    if (fields->seq != c.received_seq + 1) return std::nullopt;
    c.received_seq = fields->seq;
    std::string_view text(reinterpret_cast<const char*>(fields->message.data()),
                          fields->message.size());
    auto m = proto::msg_from_json(text);
    if (!m) return std::nullopt;  // acknowledged and lost
    return std::optional<proto::Msg>(std::move(*m));
}

// Lowering `received_seq` keeps later packets from acknowledging the message, so the peer goes on
// resending it, and `hold` keeps this end from accepting it again. This works only while no ack
// for the message has gone out.
void take_back_last_message(LaneConn& lane) {
    ControlChannel& c = lane.control;
    if (c.received_seq > 0) --c.received_seq;
    c.ack_wanted = false;
    c.hold = true;
}

Result<void> send_error_and_linger(LaneConn& lane, std::string_view text) {
    ControlChannel& c = lane.control;
    c.ack_wanted = false;
    c.hold = true;
    // The fitted message always fits, so queuing cannot fail.
    (void)queue_control_msg(lane, proto::error_for_peer(text, control_message_room(lane)));
    RecvPool pool =
        alloc_recv_buffers(lane.socket.recv_segments, std::max<uint64_t>(lane.datagram_size, 1500));
    Clock& clock = *lane.socket.clock;
    uint64_t end = clock.now_ns() + kLingerNs;
    c.resend_interval = std::min(c.resend_interval, kLingerResendNs);
    std::vector<uint64_t> sent;
    for (uint64_t now = clock.now_ns(); now < end; now = clock.now_ns()) {
        VT_TRY(send_control_packets(lane, now, sent));
        if (!control_busy(lane)) return {};
        // Waits 20 ms at most, so that resends are looked at even when nothing arrives; the loop
        // condition keeps `end - now` above zero.
        wait_lane_socket(lane.socket, std::min<uint64_t>(20'000'000, end - now));
        size_t n = VT_TRY(udp_recv_batch(lane.socket, pool));
        for (size_t i = 0; i < n; ++i) {
            std::span<uint8_t> d = pool.datagram(i);
            auto opened = open_lane_datagram(lane, d);
            if (!opened || opened->header.kind != static_cast<uint8_t>(proto::PacketKind::Control))
                continue;
            (void)recv_control_packets(lane, opened->payload);
        }
    }
    // Running out of time counts as success too, so the result does not tell whether the peer got
    // the error.
    return {};
}

// An empty result means a payload that could not be decoded (counted in `bad_packets`), nothing
// new, or a refusal by the peer. Only the refusal sets `lane_error`, so callers have to look there
// as well.
std::optional<proto::Msg> take_control_message(LaneConn& lane, std::span<const uint8_t> payload,
                                               std::optional<Error>& lane_error) {
    auto m = recv_control_packets(lane, payload);
    if (!m) {
        ++lane.bad_packets;
        return std::nullopt;
    }
    if (!*m) return std::nullopt;
    if (auto refusal = proto::peer_refusal_error(**m)) {
        lane_error = std::move(*refusal);
        return std::nullopt;
    }
    return std::move(*m);
}

}  // namespace vantoro::engine
