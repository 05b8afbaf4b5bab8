#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "vantoro/util/byte_order.hpp"

namespace vantoro {
namespace {

// Each case in both orders: the little-endian bytes are the big-endian ones
// reversed.
TEST(ByteOrder, WritesTheLowBytesInEitherOrderAndReadsThemBack) {
    const struct {
        uint64_t value;
        size_t n;
        std::array<uint8_t, 8> bytes;  // most significant first; the first n matter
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
        std::array<uint8_t, 9> be{};
        be.fill(0xEE);
        put_be(be.data(), c.value, c.n);
        std::array<uint8_t, 9> le{};
        le.fill(0xEE);
        put_le(le.data(), c.value, c.n);
        for (size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(be[i], c.bytes[i]) << i;
            EXPECT_EQ(le[i], c.bytes[c.n - 1 - i]) << i;
        }
        EXPECT_EQ(be[c.n], 0xEE) << "wrote past n bytes";
        EXPECT_EQ(le[c.n], 0xEE) << "wrote past n bytes";
        EXPECT_EQ(get_be(be.data(), c.n), c.read_back);
        EXPECT_EQ(get_le(le.data(), c.n), c.read_back);

        // Appending keeps what was there.
        std::vector<uint8_t> out{0x5A};
        append_le(out, c.value, c.n);
        ASSERT_EQ(out.size(), c.n + 1);
        EXPECT_EQ(out[0], 0x5A);
        EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), le.begin()));
    }
}

}  // namespace
}  // namespace vantoro
