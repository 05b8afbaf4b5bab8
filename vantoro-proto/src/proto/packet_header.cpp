/*
 * Packs the packet header into its fixed big-endian layout and unpacks it again. A short output
 * buffer aborts the process as a caller's mistake, whereas a bad datagram is ordinary input and
 * yields a failure.
 */
#include "vantoro/proto/packet_header.hpp"

#include <cstdio>
#include <cstdlib>

#include "vantoro/util/byte_order.hpp"

namespace vantoro::proto {

void encode_header(const PacketHeader& header, std::span<uint8_t> out) {
    if (out.size() < kHeaderLen) {
        std::fputs("packet buffer shorter than its header\n", stderr);
        std::abort();
    }
    uint8_t* p = out.data();
    // Version and kind share one byte, four bits each: version 1 with kind 3 would give 0x13. A
    // kind above 15 would lose its upper bits.
    p[0] = static_cast<uint8_t>((kProtocolVersion << 4) | (header.kind & 0x0F));
    p[1] = header.flags;
    p[2] = 0;
    p[3] = 0;
    put_be(p + 4, header.conn_id, 4);
    put_be(p + 8, header.pn, 8);
}

Result<PacketHeader> decode_header(std::span<const uint8_t> datagram) {
    if (datagram.size() < kMinDatagramLen) return fail("packet too short");
    const uint8_t* p = datagram.data();
    unsigned version = p[0] >> 4;
    if (version != kProtocolVersion)
        return fail("unknown protocol version " + std::to_string(version));
    PacketHeader h;
    h.pn = get_be(p + 8, 8);
    if (h.pn > kMaxPacketNumber) return fail("packet number out of range");
    h.conn_id = static_cast<uint32_t>(get_be(p + 4, 4));
    h.kind = p[0] & 0x0F;
    h.flags = p[1];
    return h;
}

}  // namespace vantoro::proto
