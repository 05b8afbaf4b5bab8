/*
 * Works out how long to wait so that bytes pass at a given rate. A shared "next send" time moves
 * forward by each booking's duration, and the caller waits until that time.
 */
#include "vantoro/engine/stream/pace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantoro::engine {
namespace {

// Idle time counts as credit only up to this much, which limits the burst after a pause.
constexpr uint64_t kCatchUpNs = 100'000'000;

// A non-negative duration in whole nanoseconds, saturating.
uint64_t saturating_ns(double ns) {
    if (!(ns > 0)) return 0;
    if (ns >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ns);
}

}  // namespace

// At 1,000,000 bytes per second, 65,536 bytes take about 65.5 ms. After a long idle the booking
// starts 100 ms back, so the first costs no wait; a second at the same moment waits about 31 ms.
std::chrono::nanoseconds pace_stream_write_at(uint64_t now_ns, uint64_t& next_send_ns,
                                              uint64_t bytes, double rate) {
    if (rate > 0) {
        const uint64_t floor = now_ns > kCatchUpNs ? now_ns - kCatchUpNs : 0;
        const uint64_t start = std::max(next_send_ns, floor);
        const uint64_t step = saturating_ns(static_cast<double>(bytes) / rate * 1e9);
        next_send_ns = step > std::numeric_limits<uint64_t>::max() - start
                           ? std::numeric_limits<uint64_t>::max()
                           : start + step;
    } else {
        next_send_ns = now_ns;
    }
    if (next_send_ns <= now_ns) return std::chrono::nanoseconds(0);
    const uint64_t wait = next_send_ns - now_ns;
    const uint64_t most =
        static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    return std::chrono::nanoseconds(
        static_cast<std::chrono::nanoseconds::rep>(std::min(wait, most)));
}

void ReadPace::take(uint64_t bytes) {
    const uint64_t rate = limit_ ? limit_->load() : 0;
    if (rate == 0) return;
    std::chrono::nanoseconds wait;
    {
        std::lock_guard lock(lock_);
        wait = pace_stream_write_at(clock_.now_ns(), next_ns_, bytes, static_cast<double>(rate));
    }
    // The pause happens outside the lock, so other streams can book their turn meanwhile.
    if (wait.count() > 0) pause_through(waits_, static_cast<uint64_t>(wait.count()));
}

}  // namespace vantoro::engine
