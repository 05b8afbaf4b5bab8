#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "stream/slots.hpp"
#include "vantoro/engine/stream/pace.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {
namespace {

using std::chrono::nanoseconds;

TEST(PaceStreamWrite, Rules) {
    // No limit: no wait, and the next-send time follows the clock.
    uint64_t next = 5 * kMs;
    EXPECT_EQ(pace_stream_write_at(1000 * kMs, next, 1 << 20, 0), nanoseconds(0));
    EXPECT_EQ(next, 1000 * kMs);
    EXPECT_EQ(pace_stream_write_at(1000 * kMs, next, 1 << 20, -1), nanoseconds(0));

    // 100,000 bytes at 1,000,000 bytes/s take 100 ms.
    const uint64_t now = 1000 * kMs;
    next = now;
    EXPECT_EQ(pace_stream_write_at(now, next, 100'000, 1e6), nanoseconds(100 * kMs));
    EXPECT_EQ(next, now + 100 * kMs);
    EXPECT_EQ(pace_stream_write_at(now, next, 100'000, 1e6), nanoseconds(200 * kMs));

    // After a long idle time the sender restarts from now - 100 ms: a chunk
    // worth 100 ms goes at once, the next one waits.
    next = 10 * kMs;
    EXPECT_EQ(pace_stream_write_at(now, next, 100'000, 1e6), nanoseconds(0));
    EXPECT_EQ(next, now);
    EXPECT_EQ(pace_stream_write_at(now, next, 50'000, 1e6), nanoseconds(50 * kMs));

    // Early in the clock's life the floor is 0, not a wrapped value.
    next = 0;
    EXPECT_EQ(pace_stream_write_at(50 * kMs, next, 100'000, 1e6), nanoseconds(50 * kMs));

    // A tiny rate saturates instead of overflowing.
    next = now;
    const nanoseconds huge = pace_stream_write_at(now, next, 1ull << 62, 1e-300);
    EXPECT_EQ(next, std::numeric_limits<uint64_t>::max());
    EXPECT_GT(huge, nanoseconds(0));
}

TEST(StreamSlots, CollectedInStreamOrder) {
    auto slots = new_stream_slots<std::string>(3);
    ASSERT_EQ(slots.size(), 3u);
    slots[2] = "c";
    slots[0] = "a";
    slots[1] = "b";
    std::vector<std::string> out{"x"};
    collect_stream_slots(out, slots);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "a", "b", "c"}));
}

TEST(StreamSlotsDeathTest, EmptySlotStopsTheProgram) {
    auto slots = new_stream_slots<int>(2);
    slots[0] = 1;
    std::vector<int> out;
    EXPECT_DEATH(collect_stream_slots(out, slots), "stream slot left empty");
}

}  // namespace
}  // namespace vantoro::engine
