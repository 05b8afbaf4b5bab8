// A lane thread that cannot start is reported the same way on both sides: the
// system's words without the thread library's own context.

#include <gtest/gtest.h>

#include <cerrno>

#include "util/lane_thread_error.hpp"

using namespace vantoro;
using namespace vantoro::engine;

TEST(LaneThreadStart, KeepsOnlyTheSystemsWords) {
    const Error refused = Error::os(EAGAIN).context("failed to spawn thread vantoro-lane3");
    EXPECT_EQ(lane_thread_start_error(refused).to_string(),
              "cannot start a lane thread: " + Error::os(EAGAIN).to_string());
    // Without a system error there is nothing to strip.
    EXPECT_EQ(lane_thread_start_error(Error("no threads here")).to_string(),
              "cannot start a lane thread: no threads here");
}
