/*
 * Checks a bitmap indexed by 64-bit block number whose storage is split into segments of growing
 * size, created when a bit is first set or ahead of time. The first test pins the arithmetic from
 * block to segment, word and bit, and the next two pin when segments come into being. The last has
 * threads race on segment creation and on shared words, where no set bit may be lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantoro/engine/bits/block_bitmap.hpp"

using vantoro::engine::BlockBitmap;

// Segment 0 holds 1024 words and segment 1 holds 2048, so segment 2 starts at 65,536 + 131,072 =
// 196,608. Block 200,000 is then 3,392 bits into it, which is word 53, bit 0.
TEST(BlockBitmap, PositionsAtSegmentEdges) {
    struct Case {
        uint64_t block;
        unsigned segment;
        uint64_t word;
        unsigned bit;
    } cases[] = {
        {0, 0, 0, 0},
        {65'535, 0, 1023, 63},
        {65'536, 1, 0, 0},
        {196'607, 1, 2047, 63},
        {196'608, 2, 0, 0},
        {200'000, 2, 53, 0},
        {~uint64_t{0}, 48, 1023, 63},
    };
    for (const auto& c : cases) {
        auto p = BlockBitmap::position(c.block);
        EXPECT_EQ(p.segment, c.segment) << c.block;
        EXPECT_EQ(p.word, c.word) << c.block;
        EXPECT_EQ(p.bit, c.bit) << c.block;
        EXPECT_LT(p.word, BlockBitmap::segment_words(p.segment));
    }
}

TEST(BlockBitmap, SetReportsThePreviousValueAndTestNeverCreates) {
    BlockBitmap map;
    EXPECT_FALSE(map.test(70'000));
    EXPECT_FALSE(map.has_segment(1));
    EXPECT_FALSE(map.set(70'000));
    EXPECT_TRUE(map.set(70'000));
    EXPECT_TRUE(map.test(70'000));
    EXPECT_FALSE(map.test(70'001));
    EXPECT_TRUE(map.has_segment(1));
    EXPECT_FALSE(map.has_segment(0));
    map.reset();
    EXPECT_FALSE(map.has_segment(1));
    EXPECT_FALSE(map.test(70'000));
}

// The segment holding the given number itself must exist too: 65,536 blocks would fit in segment
// 0, yet segment 1 is expected, and 0 still creates segment 0.
TEST(BlockBitmap, SegmentsCreatedAheadCoverTheItem) {
    struct Case {
        uint64_t blocks;
        unsigned last;
    } cases[] = {{0, 0}, {65'535, 0}, {65'536, 1}, {196'608, 2}};
    for (const auto& c : cases) {
        BlockBitmap map;
        map.ensure_blocks(c.blocks);
        for (unsigned k = 0; k < BlockBitmap::kSegments; ++k)
            EXPECT_EQ(map.has_segment(k), k <= c.last) << c.blocks << " segment " << k;
    }
}

TEST(BlockBitmap, ThreadsSettingBitsOfOneWordLoseNothing) {
    // Every thread sets its own bits of the same words, and all of them race for
    // one shared bit: exactly one may see it clear.
    constexpr int kThreads = 4;
    constexpr uint64_t kWords = 64;
    for (int round = 0; round < 50; ++round) {
        BlockBitmap map;
        std::atomic<int> first_setters{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                // Holding the threads here until all are started makes their first writes, which
                // create segment 1, likely to collide.
                while (!go.load()) {
                }
                for (uint64_t w = 0; w < kWords; ++w)
                    for (uint64_t b = static_cast<uint64_t>(t); b < 64; b += kThreads)
                        map.set(w * 64 + b + 65'536);  // segment 1, created by the race
                if (!map.set(7)) first_setters.fetch_add(1);
            });
        go.store(true);
        for (auto& t : ts) t.join();
        EXPECT_EQ(first_setters.load(), 1);
        for (uint64_t b = 0; b < kWords * 64; ++b) ASSERT_TRUE(map.test(b + 65'536)) << b;
    }
}
