/*
 * Checks put_be and get_be over a table of values and widths, by comparing the written bytes, the
 * byte just past them and the value read back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "vantoro/util/big_endian.hpp"

namespace vantoro {
namespace {

TEST(BigEndian, WritesTheLowBytesMostSignificantFirstAndReadsThemBack) {
    const struct {
        uint64_t value;
        size_t n;
        std::array<uint8_t, 8> bytes;  // the first n matter
        uint64_t read_back;            // the value cut to n bytes
    } cases[] = {
        {0x0102, 2, {0x01, 0x02}, 0x0102},
        {0xABCD, 2, {0xAB, 0xCD}, 0xABCD},
        {0x12345678, 4, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {0xFFFFFFFF, 4, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
        {0x0102030405060708, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708},
        {UINT64_MAX, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
        // Bytes above n are dropped, not carried.
        {0x1122334455, 4, {0x22, 0x33, 0x44, 0x55}, 0x22334455},
        {0x1FF, 1, {0xFF}, 0xFF},
        {0, 8, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value << " in " << c.n);
        // One byte more than the widest case, so out[c.n] exists even for n = 8. The fill value
        // 0xEE occurs in none of the expected bytes, so a stray write of one of those would show.
        std::array<uint8_t, 9> out{};
        out.fill(0xEE);
        put_be(out.data(), c.value, c.n);
        for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(out[i], c.bytes[i]) << i;
        EXPECT_EQ(out[c.n], 0xEE) << "wrote past n bytes";
        // Reading back gives only what fitted: 0x1FF in one byte returns 0xFF.
        EXPECT_EQ(get_be(out.data(), c.n), c.read_back);
    }
}

}  // namespace
}  // namespace vantoro
