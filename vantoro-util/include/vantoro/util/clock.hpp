#pragma once
// The process-wide monotonic clock. Its origin is the first moment the process
// read it, so values are small and comparable across threads.

#include <cstdint>

namespace vantoro {

// Nanoseconds since the clock's origin.
uint64_t mono_now_ns();

// Seconds since 1970 from the system's wall clock.
int64_t unix_now_s();

// The monotonic time a component reads when its waits and budgets must be
// testable on made-up time; in production it is the process clock.
class Clock {
  public:
    virtual ~Clock() = default;
    // Nanoseconds since some fixed origin; never decreases.
    virtual uint64_t now_ns() = 0;
};

// mono_now_ns() as a Clock; shared, without state.
Clock& process_clock();

}  // namespace vantoro
