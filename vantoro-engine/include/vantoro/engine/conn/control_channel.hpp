#pragma once
// The lane control channel: control messages travel in order over lane 0,
// one in flight at a time, numbered from 1 and acknowledged by number in every
// control packet, resent after `resend_interval`, delivered once. Every lane
// sends bare acknowledgements as keep-alives when its loop asks for them.
//
// A message must fit one datagram: the lane refuses to queue one that does not.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kLingerNs = 600'000'000;
inline constexpr uint64_t kLingerResendNs = 150'000'000;

// The most JSON bytes one control message may have on this lane: what is left
// of a datagram after the packet header, the control fields and the tag.
size_t control_message_room(const LaneConn& lane);

// Encodes the message and appends it to `outgoing`: the new queue length.
// "control message of {} bytes does not fit one datagram (at most {})" when it
// is too long for the lane.
Result<size_t> queue_control_msg(LaneConn& lane, const proto::Msg& message);

// Sends at most one control packet: the message in flight when it is due
// (first send or resend), else a bare acknowledgement when one is wanted. The
// packet number of a packet sent is appended to `sent`.
Result<void> send_control_packets(LaneConn& lane, uint64_t now, std::vector<uint64_t>& sent);

// Takes the payload of a control packet: a delivered message, nothing (a bare
// acknowledgement, a duplicate, a message out of order or held back, a message
// that does not decode), or a bad-packet error.
Result<std::optional<proto::Msg>> recv_control_packets(LaneConn& lane,
                                                       std::span<const uint8_t> payload);

// The message a control packet delivers for the item, if any: a packet that
// does not read counts as bad, and the peer's Error or Reject is not handed
// on but becomes `lane_error`.
std::optional<proto::Msg> take_control_message(LaneConn& lane, std::span<const uint8_t> payload,
                                               std::optional<Error>& lane_error);

// Takes back the last message delivered: the peer never sees it acknowledged
// and keeps it in flight, and nothing more is delivered or acknowledged.
void take_back_last_message(LaneConn& lane);

// Queues an Error message with the text (paths scrubbed, cut to fit) and keeps
// the lane's control exchange going for up to 600 ms of the socket's clock so
// it gets across.
Result<void> send_error_and_linger(LaneConn& lane, std::string_view text);

// Whether a message waits for its first send, a resend or its acknowledgement.
inline bool control_busy(const LaneConn& lane) {
    return lane.control.in_flight.has_value() || !lane.control.outgoing.empty();
}

}  // namespace vantoro::engine
