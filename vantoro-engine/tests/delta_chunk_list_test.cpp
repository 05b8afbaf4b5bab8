// The target rule and the "VTD1" reader: every refusal with its exact text,
// and the boundaries that must still be accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantoro/engine/delta/chunk_list.hpp"
#include "vantoro/util/byte_order.hpp"

namespace vantoro::engine::delta {
namespace {

// The rows fit the size divided by 100,000 in whole numbers, rounded up to a power of two and held
// between 65,536 and 4,194,304. So 6,553,699,999 gives 65,536 and stays there, while one byte more
// gives 65,537 and moves up to 131,072.
TEST(ChunkTarget, SizeTable) {
    struct Case {
        uint64_t size;
        uint32_t target;
    };
    const Case cases[] = {
        {0, 65'536},
        {199'999, 65'536},
        {6'553'699'999, 65'536},
        {6'553'700'000, 131'072},
        {10'000'000'000, 131'072},
        {13'107'200'000, 131'072},
        {13'107'300'000, 262'144},
        {419'430'400'000, 4'194'304},
        {1'000'000'000'000, 4'194'304},
        {UINT64_MAX, 4'194'304},
    };
    for (const Case& c : cases) EXPECT_EQ(chunk_target_for(c.size), c.target) << c.size;
}

TEST(ChunkTarget, OnlyPowersOfTwoInRange) {
    // The refused values are zero, the powers of two just outside the range, both neighbours of
    // the smallest target, and 98,304, which is in range but not a power of two.
    for (uint32_t bad : {0u, 32'768u, 65'535u, 65'537u, 98'304u, 8'388'608u}) {
        auto r = check_chunk_target(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(),
                  "a chunk size of " + std::to_string(bad) + " bytes is not one this version uses");
    }
    for (uint32_t good = 65'536; good <= 4'194'304; good *= 2)
        EXPECT_TRUE(check_chunk_target(good)) << good;
}

// A "VTD1" image built field by field, so the tests do not lean on the writer.
std::vector<uint8_t> image(uint64_t size, uint32_t target, uint32_t count,
                           const std::vector<uint32_t>& lens) {
    // Size, count and entries are passed separately, so a test can make them disagree. The header
    // takes 4 + 8 + 4 + 4 = 20 bytes and each entry another 20.
    std::vector<uint8_t> out{'V', 'T', 'D', '1'};
    auto put = [&](uint64_t v, size_t n) { append_le(out, v, n); };
    put(size, 8);
    put(target, 4);
    put(count, 4);
    for (size_t i = 0; i < lens.size(); ++i) {
        put(lens[i], 4);
        // Ids differ from entry to entry: entry 0 holds 0 to 15, entry 1 holds 16 to 31.
        for (int b = 0; b < 16; ++b) out.push_back(static_cast<uint8_t>(i * 16 + b));
    }
    return out;
}

uint64_t sum(const std::vector<uint32_t>& lens) {
    uint64_t s = 0;
    for (uint32_t l : lens) s += l;
    return s;
}

std::string read_error(const std::vector<uint8_t>& bytes) {
    auto r = read_chunk_list(bytes);
    // Success becomes a text too, so one string comparison covers both outcomes and a failing test
    // shows which refusal came instead.
    return r ? std::string("accepted") : r.error().to_string();
}

TEST(ChunkListReader, Refusals) {
    constexpr uint32_t T = 65'536;
    const std::string not_list = "not a chunk list this version reads";
    const std::string bad_len = "the chunk list is cut short or too long";
    const std::string impossible = "the chunk list has a chunk of an impossible size";
    const std::string no_sum = "the chunk list does not add up to the file's size";

    auto good = image(0, T, 0, {});
    // One byte short of the 20-byte header counts as no list at all, not as one cut short.
    EXPECT_EQ(read_error({good.begin(), good.begin() + 19}), not_list);
    auto magic = good;
    magic[3] = '2';
    EXPECT_EQ(read_error(magic), not_list);

    auto trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(read_error(trailing), bad_len);
    // A huge count must be refused by length before anything is allocated.
    EXPECT_EQ(read_error(image(0, T, 0xFFFFFFFF, {})), bad_len);
    auto cut = image(T, T, 1, {T});
    cut.pop_back();
    EXPECT_EQ(read_error(cut), bad_len);

    // The target is checked before the length.
    EXPECT_EQ(read_error(image(0, 98'304, 7, {})),
              "a chunk size of 98304 bytes is not one this version uses");

    // Each header size equals the sum of the lengths, so only the chunk sizes can be at fault.
    // With T = 65,536 a chunk before the last needs at least T / 4 = 16,384 bytes, which makes
    // 16,383 too small.
    const std::vector<std::vector<uint32_t>> impossible_lists = {
        {0},
        {4 * T + 1},
        {T / 4 - 1, 100},
        {100, 0, 100},
    };
    for (const auto& lens : impossible_lists)
        EXPECT_EQ(read_error(image(sum(lens), T, static_cast<uint32_t>(lens.size()), lens)),
                  impossible);
    EXPECT_EQ(read_error(image(5, T, 0, {})), no_sum);
    // A chunk of T bytes is valid by itself, so this reaches the sum check and misses by one byte.
    EXPECT_EQ(read_error(image(T + 1, T, 1, {T})), no_sum);

    // Both limits are inclusive here: 4T passes anywhere, and T / 4 passes before the last chunk.
    // The last chunk may be as short as one byte.
    const std::vector<std::vector<uint32_t>> accepted = {
        {}, {1}, {4 * T}, {T / 4, 1}, {4 * T, T / 4, 4 * T}, {T, T, 17}};
    for (const auto& lens : accepted)
        EXPECT_EQ(read_error(image(sum(lens), T, static_cast<uint32_t>(lens.size()), lens)),
                  "accepted");
}

TEST(ChunkListReader, RoundTripIsExact) {
    ChunkList list;
    list.target = 4'194'304;
    for (uint32_t i = 0; i < 5; ++i) {
        ChunkEntry e;
        // The first length, 1,048,576, is exactly a quarter of the target, the smallest the reader
        // takes before the last entry.
        e.len = 1'048'576 + i * 12'345;
        for (int b = 0; b < 16; ++b) e.id[b] = static_cast<uint8_t>(i * 31 + b * 7);
        list.size += e.len;
        list.entries.push_back(e);
    }
    const auto bytes = write_chunk_list(list);
    ASSERT_EQ(bytes.size(), 20u + 20u * 5);
    // Field positions: size at 4, target at 12, count at 16, entry i at 20 + 20i.
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        // Starts at the highest byte, since the fields are little-endian: 00 00 01 00 reads as
        // 65,536.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | bytes[at + i];
        return v;
    };
    EXPECT_EQ(std::memcmp(bytes.data(), "VTD1", 4), 0);
    EXPECT_EQ(le(4, 8), list.size);
    EXPECT_EQ(le(12, 4), list.target);
    EXPECT_EQ(le(16, 4), 5u);
    EXPECT_EQ(le(20 + 20 * 3, 4), list.entries[3].len);
    EXPECT_EQ(std::memcmp(bytes.data() + 24 + 20 * 3, list.entries[3].id.data(), 16), 0);
    auto back = read_chunk_list(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, list);

    ChunkList empty{{}, 0, 65'536};
    const auto empty_bytes = write_chunk_list(empty);
    // Comparing with the hand-built image ties the writer to the format itself; a round trip alone
    // would miss an error shared by writer and reader.
    EXPECT_EQ(empty_bytes, image(0, 65'536, 0, {}));
    EXPECT_EQ(read_chunk_list(empty_bytes).value(), empty);
}

}  // namespace
}  // namespace vantoro::engine::delta
