#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/eventually.hpp"
#include "vantoro/engine/data/block_pool.hpp"

using namespace vantoro;
using namespace vantoro::engine;

namespace {
constexpr uint64_t k64MiB = 64ull << 20;

// Takes one buffer on another thread so a test can see whether it waits.
struct PendingTake {
    std::atomic<bool> done{false};
    std::optional<BlockBuffer> got;
    std::thread t;
    explicit PendingTake(BlockPool& pool)
        : t([this, &pool] {
              got = take_block_buffer(pool);
              done = true;
          }) {}
    ~PendingTake() {
        if (t.joinable()) t.join();
    }
};
}  // namespace

TEST(BlockPool, BufferPastTheBudgetWaitsForARecycledOne) {
    auto [pool, recycle] = new_block_pool(k64MiB);
    std::vector<BlockBuffer> held;
    for (int i = 0; i < 4; ++i) {  // two exempt, then two more fill 256 MiB exactly
        auto b = take_block_buffer(*pool);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->size(), k64MiB);
        held.push_back(std::move(*b));
    }
    EXPECT_EQ(pooled_bytes(), BLOCK_BUFFER_LIMIT);
    PendingTake fifth(*pool);
    ASSERT_TRUE(test_time::eventually([&] { return pool->waits.load() >= 1; }));
    EXPECT_FALSE(fifth.done) << "a fifth 64 MiB buffer passed the budget";
    const uint8_t* given_back = held.back().data();
    recycle_block_buffer(recycle, std::move(held.back()));
    held.pop_back();
    fifth.t.join();
    ASSERT_TRUE(fifth.got);
    EXPECT_EQ(fifth.got->data(), given_back);  // the recycled buffer, not a new one
    EXPECT_EQ(pooled_bytes(), BLOCK_BUFFER_LIMIT);
}

TEST(BlockPool, EveryPoolGetsTwoBuffersWhenOthersHoldTheBudget) {
    auto [a, ra] = new_block_pool(k64MiB);
    std::vector<BlockBuffer> held;
    for (int i = 0; i < 4; ++i) held.push_back(*take_block_buffer(*a));
    {
        auto [b, rb] = new_block_pool(k64MiB);
        auto b1 = take_block_buffer(*b);
        auto b2 = take_block_buffer(*b);
        ASSERT_TRUE(b1 && b2);
        EXPECT_EQ(pooled_bytes(), BLOCK_BUFFER_LIMIT + 2 * k64MiB);
        PendingTake third(*b);
        ASSERT_TRUE(test_time::eventually([&] { return b->waits.load() >= 1; }));
        EXPECT_FALSE(third.done);
        // Releasing one of the first two makes the next new buffer exempt again.
        release_block_buffer(*b, std::move(*b1));
        third.t.join();
        ASSERT_TRUE(third.got);
        // After close, nothing waiting means none at once; a waiting one is still given.
        close_block_pool(*b);
        EXPECT_FALSE(take_block_buffer(*b));
        recycle_block_buffer(rb, std::move(*b2));
        EXPECT_TRUE(take_block_buffer(*b));
    }
    // The dropped pool gave its share back (two buffers were still counted).
    EXPECT_EQ(pooled_bytes(), BLOCK_BUFFER_LIMIT);
}

TEST(BlockPool, DropCountsWhatWasNotReleased) {
    const uint64_t before = pooled_bytes();
    {
        auto [p, r] = new_block_pool(1000);
        std::vector<BlockBuffer> bufs;
        for (int i = 0; i < 5; ++i) bufs.push_back(*take_block_buffer(*p));
        EXPECT_EQ(pooled_bytes(), before + 5000);
        release_block_buffer(*p, std::move(bufs[0]));
        release_block_buffer(*p, std::move(bufs[1]));
        EXPECT_EQ(pooled_bytes(), before + 3000);
    }
    EXPECT_EQ(pooled_bytes(), before);
}

TEST(BlockPool, WaiterGetsNoneWhenNobodyCanGiveBack) {
    auto [pool, recycle] = new_block_pool(k64MiB);
    std::vector<BlockBuffer> held;
    for (int i = 0; i < 4; ++i) held.push_back(*take_block_buffer(*pool));
    PendingTake fifth(*pool);
    ASSERT_TRUE(test_time::eventually([&] { return pool->waits.load() >= 1; }));
    recycle.reset();  // the last sending end
    fifth.t.join();
    EXPECT_FALSE(fifth.got);
}

// Buffers that share large pages are zero-filled when made, even in a half
// another buffer filled before, and never overlap one another.
TEST(BlockPool, LargePageBuffersStartZeroedAndNeverOverlap) {
    constexpr size_t kSize = 1048064;
    auto [pool, recycle] = new_block_pool(kSize, true);
    struct Held {
        BlockBuffer buf;
        uint8_t fill;
    };
    std::vector<Held> held;
    uint8_t fill = 1;
    for (int round = 0; round < 3; ++round) {
        while (held.size() < 5) {
            auto b = take_block_buffer(*pool);
            ASSERT_TRUE(b);
            ASSERT_EQ(b->size(), kSize);
            EXPECT_TRUE(std::all_of(b->data(), b->data() + kSize, [](uint8_t v) { return v == 0; }))
                << "round " << round;
            std::fill(b->data(), b->data() + kSize, fill);
            held.push_back({std::move(*b), fill++});
        }
        // Each still holds what was written into it: no two share bytes.
        for (const Held& h : held)
            EXPECT_TRUE(std::all_of(h.buf.data(), h.buf.data() + kSize,
                                    [&](uint8_t v) { return v == h.fill; }));
        // Free every other buffer, so that pages are left half in use.
        for (size_t i = held.size(); i-- > 0;) {
            if (i % 2 != 0) continue;
            release_block_buffer(*pool, std::move(held[i].buf));
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}
