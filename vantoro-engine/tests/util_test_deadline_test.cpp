// Every test program ends a test that runs past its deadline, naming it, so a
// transfer that hangs fails in its own time instead of at the test runner's
// much longer time-out.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/scratch.hpp"

namespace ts = vantoro::engine::test_support;

// Run only by the test below, in a program of its own.
TEST(TestDeadline, DISABLED_Hangs) {
    std::this_thread::sleep_for(std::chrono::minutes(10));
}

TEST(TestDeadline, EndsAHangingTestWithItsName) {
    const auto started = std::chrono::steady_clock::now();
    // `timeout` stands for the test runner: without the deadline the program
    // would hang until it ends it.
    const auto run = ts::run_command(
        "VANTORO_TEST_DEADLINE_S=1 timeout -s KILL 60 /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=TestDeadline.DISABLED_Hangs --gtest_also_run_disabled_tests 2>&1");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
    EXPECT_NE(run.out.find("TestDeadline.DISABLED_Hangs did not end within its deadline of 1 s"),
              std::string::npos)
        << run.out;
    EXPECT_LT(seconds, 30);
}
