/*
 * Checks the packet header codec and the variable-length integer codec byte by byte. Expected
 * bytes are written out by hand, so a matching mistake in an encoder and its decoder still shows,
 * and round trips then tie the two directions together. Refused input is compared by its exact
 * error text, which also pins which check fires first. The tests share no state; the header
 * decoding cases are built by one helper that lays out a raw datagram without the encoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/varint.hpp"

using namespace vantoro::proto;

namespace {

// `len` must be at least 16, since the header bytes are written without a check; whatever follows
// them stays 0xAA.
std::vector<uint8_t> datagram(uint8_t first, uint64_t pn, size_t len = 32) {
    std::vector<uint8_t> d(len, 0xAA);
    d[0] = first;
    d[1] = 0x01;
    d[2] = d[3] = 0;
    d[4] = 0x01, d[5] = 0x02, d[6] = 0x03, d[7] = 0x04;
    // Big-endian: i = 0 stores the top byte (shift 56), i = 7 the lowest (shift 0).
    for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<uint8_t>(pn >> (56 - 8 * i));
    return d;
}

}  // namespace

TEST(PacketHeader, EncodesTheFixedLayout) {
    std::vector<uint8_t> out(40, 0xFF);
    // Only the low four bits of `kind` reach the wire: 0x13 leaves 3, which joins version 3 in the
    // high half as 0x33.
    encode_header({.pn = 0x0102030405060708, .conn_id = 0xA1B2C3D4, .kind = 0x13, .flags = 3}, out);
    const std::vector<uint8_t> want = {0x33, 0x03, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4,
                                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), want);
    EXPECT_EQ(out[16], 0xFF);  // the body is not touched

    PacketHeader h{.pn = kMaxPacketNumber, .conn_id = 7, .kind = 5, .flags = 1};
    encode_header(h, out);
    EXPECT_EQ(decode_header(out).value(), h);
}

TEST(PacketHeader, DecodeChecksInOrder) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;  // nullptr: decodes
        uint8_t kind;
    };
    // Nonzero reserved bytes must not make decoding fail.
    auto with_reserved = datagram(0x33, 9);
    with_reserved[2] = 0xDE, with_reserved[3] = 0xAD;
    // 32 bytes is the shortest length accepted here, and 0x4000'0000'0000'0000 (2^62) is the first
    // packet number refused.
    const Case cases[] = {
        {datagram(0x33, 1, 31), "packet too short", 0},
        {datagram(0x45, 1, 31), "packet too short", 0},  // length first, whatever byte 0 holds
        {datagram(0x33, 1, 32), nullptr, 3},
        {datagram(0x45, 1), "unknown protocol version 4", 0},
        {datagram(0x05, 1), "unknown protocol version 0", 0},
        {datagram(0x3F, 1), nullptr, 15},
        {datagram(0x30, 1), nullptr, 0},
        {datagram(0x31, 0x3FFF'FFFF'FFFF'FFFF), nullptr, 1},
        {datagram(0x31, 0x4000'0000'0000'0000), "packet number out of range", 0},
        {datagram(0x31, 0x8000'0000'0000'0000), "packet number out of range", 0},
        {with_reserved, nullptr, 3},
    };
    for (const auto& c : cases) {
        auto h = decode_header(c.bytes);
        if (c.error) {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(h) << h.error().to_string();
        EXPECT_EQ(h->kind, c.kind);
        EXPECT_EQ(h->flags, 1);
        EXPECT_EQ(h->conn_id, 0x01020304u);
    }
    auto h = decode_header(with_reserved).value();
    std::vector<uint8_t> again(32);
    encode_header(h, again);
    EXPECT_EQ(again[2], 0);  // reserved bytes are lost
    EXPECT_EQ(again[3], 0);
}

TEST(Varint, WritesShortestForms) {
    // Values sit on both sides of each length change: 63/64, 16383/16384 and
    // 1073741823/1073741824. The top two bits of the first byte give the length, so 15293 (0x3BBD)
    // becomes 0x7BBD.
    const std::pair<uint64_t, std::vector<uint8_t>> cases[] = {
        {0, {0x00}},
        {37, {0x25}},
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {15293, {0x7B, 0xBD}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x40, 0x00}},
        {494878333, {0x9D, 0x7F, 0x3E, 0x7D}},
        {1073741823, {0xBF, 0xFF, 0xFF, 0xFF}},
        {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
        {151288809941952652, {0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}},
        {kMaxPacketNumber, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& [value, bytes] : cases) {
        // The leading byte proves that writing appends, and that `next` is a position in the
        // buffer, not a length.
        std::vector<uint8_t> out = {0xEE};
        put_varint(out, value);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), bytes) << value;
        auto back = read_varint(out, 1);
        ASSERT_TRUE(back) << value;
        EXPECT_EQ(back->value, value);
        EXPECT_EQ(back->next, out.size());
    }
}

TEST(Varint, ReadsRfc9000SamplesAndRefusesTruncation) {
    // RFC 9000, appendix A.1, including the two-byte form of 37.
    const std::vector<uint8_t> body = {0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C, 0x9D, 0x7F,
                                       0x3E, 0x7D, 0x7B, 0xBD, 0x25, 0x40, 0x25, 0x40, 0x05};
    const uint64_t want[] = {151288809941952652, 494878333, 15293, 37, 37, 5};
    // Each read starts where the last ended: 0, 8, 12, 14, 15, 17, then 19, the size.
    size_t pos = 0;
    for (uint64_t w : want) {
        auto v = read_varint(body, pos);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->value, w);
        pos = v->next;
    }
    EXPECT_EQ(pos, body.size());
    EXPECT_EQ(read_varint(body, pos).error().to_string(), "truncated number");
    // A start beyond the end must be refused too, not only one exactly at it.
    EXPECT_EQ(read_varint(body, pos + 5).error().to_string(), "truncated number");
    // Each is one byte short of the 2, 4 or 8 its first byte announces.
    const std::vector<std::vector<uint8_t>> truncated = {
        {0x40}, {0x80, 0, 0}, {0xC0, 0, 0, 0, 0, 0, 0}};
    for (const auto& t : truncated)
        EXPECT_EQ(read_varint(t, 0).error().to_string(), "truncated number");
}
