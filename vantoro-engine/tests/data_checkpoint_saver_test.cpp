// When a resume record is due: every quarter second until a save is asked
// for with anything to record, that first one at once, so that a transfer
// stopped in its first second keeps what arrived, then one per 2 s.

#include <gtest/gtest.h>

#include "data/checkpoint_saver.hpp"

namespace vantoro::engine {
namespace {

constexpr uint64_t kT0 = 5'000'000'000;

TEST(CheckpointSaver, QuickUntilAskedWithSomethingToRecordThenEveryTwoSeconds) {
    CheckpointSaver saver([] {});
    EXPECT_TRUE(saver.due(kT0, false));
    EXPECT_FALSE(saver.due(kT0 + 249'999'999, false));
    EXPECT_FALSE(saver.due(kT0 - 1, false));  // a time before the last: none passed
    EXPECT_TRUE(saver.due(kT0 + 250'000'000, false));
    // The first ask with something to record does not wait for the interval.
    const uint64_t last = kT0 + 250'000'001;
    EXPECT_TRUE(saver.due(last, true));
    EXPECT_FALSE(saver.due(last + 250'000'000, true));
    EXPECT_FALSE(saver.due(last + 1'999'999'999, true));
    EXPECT_TRUE(saver.due(last + 2'000'000'000, true));
}

}  // namespace
}  // namespace vantoro::engine
