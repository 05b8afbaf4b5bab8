#pragma once
// Made-up monotonic time for code that takes a Clock: it moves only when the
// test (or a fake wait of the test's) advances it.

#include <atomic>
#include <cstdint>

#include "vantoro/util/clock.hpp"

namespace vantoro::test_time {

class FakeClock final : public Clock {
  public:
    uint64_t now_ns() override { return now_.load(); }
    void advance(uint64_t ns) { now_ += ns; }

  private:
    // Far from zero, so code that subtracts a start time is exercised as in production.
    std::atomic<uint64_t> now_{1'000'000'000'000};
};

}  // namespace vantoro::test_time
