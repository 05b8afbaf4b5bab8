#pragma once
// Made-up monotonic time for code that takes a Clock.

#include <atomic>
#include <cstdint>

#include "vantoro/util/clock.hpp"

namespace vantoro::test_time {

// Moves only when the test (or a fake wait of the test's) advances it.
class FakeClock final : public Clock {
  public:
    uint64_t now_ns() override { return now_.load(); }
    void advance(uint64_t ns) { now_ += ns; }

  private:
    // Far from zero, so code that subtracts a start time is exercised as in production.
    std::atomic<uint64_t> now_{1'000'000'000'000};
};

// Real monotonic time plus what the test (or a fake wait of the test's) lets
// pass at once: code between waits sees time pass as it does, and a budget
// or linger that would only be waited out is reached in a moment.
class JumpingClock final : public Clock {
  public:
    uint64_t now_ns() override { return mono_now_ns() + jumped_.load(); }
    void advance(uint64_t ns) { jumped_ += ns; }

  private:
    std::atomic<uint64_t> jumped_{0};
};

}  // namespace vantoro::test_time
