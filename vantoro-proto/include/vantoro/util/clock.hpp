#pragma once
// The process-wide monotonic clock. Its origin is the first moment the process
// read it, so values are small and comparable across threads.

#include <cstdint>

namespace vantoro {

// Nanoseconds since the clock's origin.
uint64_t mono_now_ns();

// Seconds since 1970 from the system's wall clock.
int64_t unix_now_s();

}  // namespace vantoro
