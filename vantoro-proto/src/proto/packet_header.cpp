#include "vantoro/proto/packet_header.hpp"

#include <cstdio>
#include <cstdlib>

namespace vantoro::proto {

void encode_header(const PacketHeader& header, std::span<uint8_t> out) {
    if (out.size() < kHeaderLen) {
        std::fputs("packet buffer shorter than its header\n", stderr);
        std::abort();
    }
    uint8_t* p = out.data();
    p[0] = static_cast<uint8_t>((kProtocolVersion << 4) | (header.kind & 0x0F));
    p[1] = header.flags;
    p[2] = 0;
    p[3] = 0;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(header.conn_id >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(header.pn >> (56 - 8 * i));
}

Result<PacketHeader> decode_header(std::span<const uint8_t> datagram) {
    if (datagram.size() < kMinDatagramLen) return fail("packet too short");
    const uint8_t* p = datagram.data();
    unsigned version = p[0] >> 4;
    if (version != kProtocolVersion)
        return fail("unknown protocol version " + std::to_string(version));
    PacketHeader h;
    for (int i = 0; i < 8; ++i) h.pn = (h.pn << 8) | p[8 + i];
    if (h.pn > kMaxPacketNumber) return fail("packet number out of range");
    for (int i = 0; i < 4; ++i) h.conn_id = (h.conn_id << 8) | p[4 + i];
    h.kind = p[0] & 0x0F;
    h.flags = p[1];
    return h;
}

}  // namespace vantoro::proto
