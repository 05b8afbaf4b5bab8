// The per-ACK feed allocates nothing once its buffers have grown to their
// working size. Every malloc of the calling thread is counted; sanitizer
// builds bring their own allocator, so the count is only taken in the
// ordinary build.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tarnel_feed.hpp"

#include "support/malloc_count.hpp"

using namespace tarnel_test;

namespace {

// Two seconds of ACKs every 100 us with a queue that rises and falls and a
// loss now and then, so holds, cuts and round updates all take their turn.
[[maybe_unused]] void busy_seconds(Feed& f, int seconds) {
    for (int i = 0; i < seconds * 10'000; ++i) {
        const int phase = i % 4'000;
        const double queue = phase < 2'000 ? phase * 10.0 : (4'000 - phase) * 10.0;
        f.ack(100'000, 25e6, queue, i % 3 != 0, i % 997 == 0 ? 1 : 0);
    }
}

}  // namespace

TEST(TarnelAlloc, SteadyFeedDoesNotAllocate) {
#if !VANTORO_COUNT_MALLOC
    GTEST_SKIP() << "allocations are counted in the ordinary build only";
#else
    Feed f(lane_settings(2.5e6, 3.125e9));
    busy_seconds(f, 4);  // every buffer reaches its working size
    EXPECT_NE(f.s.phase, TarnelPhase::Startup);
    const TarnelState before = f.s;
    counting = true;
    mallocs = 0;
    busy_seconds(f, 4);
    counting = false;
    EXPECT_EQ(mallocs, 0u);
    // The rules were busy meanwhile.
    EXPECT_GT(f.s.cuts_delay + f.s.cuts_slope + f.s.holds,
              before.cuts_delay + before.cuts_slope + before.holds);
#endif
}
