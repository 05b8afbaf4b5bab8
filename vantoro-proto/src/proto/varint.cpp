/*
 * Writes and reads unsigned integers in 1, 2, 4 or 8 big-endian bytes; the top two bits of the
 * first byte give the length as a power of two, so values must stay below 2^62.
 */
#include "vantoro/proto/varint.hpp"

namespace vantoro::proto {

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
    size_t len;
    uint64_t prefix;
    if (value < (uint64_t{1} << 6)) {
        len = 1;
        prefix = 0;
    } else if (value < (uint64_t{1} << 14)) {
        len = 2;
        prefix = 0x4000;
    } else if (value < (uint64_t{1} << 30)) {
        len = 4;
        prefix = 0x8000'0000;
    } else {
        len = 8;
        prefix = 0xC000'0000'0000'0000;
    }
    uint64_t coded = value | prefix;
    for (size_t i = len; i-- > 0;) out.push_back(static_cast<uint8_t>(coded >> (8 * i)));
}

Result<Varint> read_varint(std::span<const uint8_t> body, size_t pos) {
    if (pos >= body.size()) return fail("truncated number");
    // 300 is coded as 0x412C: top bits 01 give 1 << 1 = 2 bytes, leaving 0x012C.
    size_t len = size_t{1} << (body[pos] >> 6);
    if (len > body.size() - pos) return fail("truncated number");
    uint64_t value = body[pos] & 0x3F;
    for (size_t i = 1; i < len; ++i) value = (value << 8) | body[pos + i];
    return Varint{value, pos + len};
}

}  // namespace vantoro::proto
