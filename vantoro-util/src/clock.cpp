/*
 * Reads the monotonic clock as nanoseconds since its first use in the process, and the wall clock
 * as whole Unix seconds.
 */
#include "vantoro/util/clock.hpp"

#include <time.h>

namespace vantoro {

namespace {
uint64_t raw_mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t mono_now_ns() {
    // Initialised once, before the second reading is taken, so the difference cannot go below
    // zero.
    static const uint64_t origin = raw_mono_ns();
    return raw_mono_ns() - origin;
}

Clock& process_clock() {
    class ProcessClock final : public Clock {
      public:
        uint64_t now_ns() override { return mono_now_ns(); }
    };
    static ProcessClock clock;
    return clock;
}

int64_t unix_now_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

}  // namespace vantoro
