#pragma once
// The 16-byte clear header at the front of every UDP datagram. It is not
// encrypted but it is the start of the seal's associated data, so a changed
// header makes the datagram fail to open.
//
//   byte 0     high nibble: protocol version (3); low nibble: packet kind
//   byte 1     flags, carried unchanged
//   bytes 2-3  zero when written, ignored when read
//   bytes 4-7  connection id, big-endian
//   bytes 8-15 packet number, big-endian; its two top bits are zero

#include <cstddef>
#include <cstdint>
#include <span>

#include "vantoro/util/error.hpp"

namespace vantoro::proto {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kHeaderLen = 16;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kNonceLen =
    16;  // the clear nonce after hello, hello reply and probe headers
// A header and a tag around an empty body: the least that decoding accepts.
inline constexpr size_t kMinDatagramLen = kHeaderLen + kTagLen;
// Packet numbers stay below 2^62 so their differences fit a variable-length number.
inline constexpr uint64_t kMaxPacketNumber = (uint64_t{1} << 62) - 1;

// The kinds in use; 0 and 7..15 are never sent, but decode without complaint.
enum class PacketKind : uint8_t {
    Hello = 1,       // client nonce in clear, then the sealed hello
    HelloReply = 2,  // server nonce in clear, then the sealed reply
    Data = 3,        // sealed block data
    Ack = 4,         // sealed acknowledgement with variable-length ranges
    Control = 5,     // sealed control message
    RouteProbe = 6,  // client nonce in clear, then a sealed 16-byte body; packet number 0
};

struct PacketHeader {
    uint64_t pn = 0;
    uint32_t conn_id = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;

    bool operator==(const PacketHeader&) const = default;
};

// Writes the header into the first 16 bytes of `out`, a buffer sized to the
// whole datagram. A buffer shorter than 16 bytes stops the process.
void encode_header(const PacketHeader& header, std::span<uint8_t> out);

// Reads the header of a whole received datagram: "packet too short" (under 32
// bytes), "unknown protocol version {}" or "packet number out of range".
Result<PacketHeader> decode_header(std::span<const uint8_t> datagram);

}  // namespace vantoro::proto
