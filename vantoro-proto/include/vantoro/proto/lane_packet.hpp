#pragma once
// The payloads of lane packets after the hello: data (kind 3), ACK (kind 4) and
// control (kind 5), and the checks every datagram of an established lane passes
// before it is opened. A lane packet is the 16-byte header, the payload sealed
// in place and a 16-byte tag; all integers are big-endian.
//
//   data     reserved u32 | sender clock us u32 | block index u64 | block bytes
//   ACK      largest pn u64 | ack delay us u32 | receiver clock us u32 |
//            bytes received u64 | min one-way us u32 | data packets u32 |
//            send limit u64 | extra ranges u16 | first length, then
//            (gap, length) pairs as variable-length numbers
//   control  seq u32 | ack u32 | len u16 | len bytes of one message as JSON

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantoro/proto/packet_header.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::proto {

inline constexpr size_t kDataFieldsLen = 16;
inline constexpr size_t kAckFixedLen = 42;
inline constexpr size_t kControlFixedLen = 10;
// Header, data fields and tag around the block bytes of a data packet.
inline constexpr size_t kDataPacketOverhead = kHeaderLen + kDataFieldsLen + kTagLen;
// Header and tag around any payload.
inline constexpr size_t kLanePacketOverhead = kHeaderLen + kTagLen;
// The first range and at most 199 further ones go into one ACK.
inline constexpr size_t kMaxAckRanges = 200;

// The checks of a datagram received on an established lane, before opening:
// "packet too short", "unknown protocol version {}", "packet number out of
// range", "packet for another session" and "hello" (a hello or hello reply).
Result<PacketHeader> check_lane_datagram(std::span<const uint8_t> datagram, uint32_t conn_id);

struct DataFields {
    uint32_t reserved = 0;  // non-zero: counted, carries no block
    uint32_t sender_clock_us = 0;
    uint64_t block_index = 0;
};

// Writes the 16 bytes in front of the block bytes.
void write_data_fields(std::span<uint8_t> payload, const DataFields& fields);
// "data packet too short" below 16 bytes; the block bytes follow the fields.
Result<DataFields> read_data_fields(std::span<const uint8_t> payload);

// Inclusive run of packet numbers.
struct PnRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const PnRange&) const = default;
};

struct AckFields {
    uint64_t largest_pn = 0;
    uint32_t ack_delay_us = 0;
    uint32_t receiver_clock_us = 0;
    uint64_t bytes_received = 0;
    uint32_t min_one_way_us = 0;
    uint32_t data_packets = 0;
    uint64_t send_limit = 0;
    bool operator==(const AckFields&) const = default;
};

// Writes an ACK payload into `out` (cleared first) with `ranges` given highest
// first. The first length is always written; a further range goes in only
// while the payload stays within `max_payload` bytes, and at most 200 ranges in
// all. Gives the number of (gap, length) pairs written.
size_t encode_ack(const AckFields& fields, std::span<const PnRange> ranges, size_t max_payload,
                  std::vector<uint8_t>& out);

// Reads an ACK payload; its ranges land in `ranges` (cleared first), highest
// first. "ack too short", "ack packet number out of range", "truncated number",
// "bad first ack range", "bad ack range". A payload of exactly 42 bytes carries
// no range.
Result<AckFields> decode_ack(std::span<const uint8_t> payload, std::vector<PnRange>& ranges);

struct ControlFields {
    uint32_t seq = 0;  // 0: a bare acknowledgement
    uint32_t ack = 0;
    std::span<const uint8_t> message;
};

// Writes a control payload into `out` (cleared first). The message must be at
// most 65,535 bytes.
void encode_control(uint32_t seq, uint32_t ack, std::span<const uint8_t> message,
                    std::vector<uint8_t>& out);
// "control packet too short", "control packet length is wrong"; bytes after the
// message are ignored.
Result<ControlFields> decode_control(std::span<const uint8_t> payload);

}  // namespace vantoro::proto
