#include "vantoro/receive/ticket_https/rate_limit.hpp"

#include <algorithm>
#include <cmath>

namespace vantoro::receive {

namespace {

// A twentieth of a second's worth may go at once, so a lane that waited
// does not then send a burst far above the limit.
constexpr double kBurstSeconds = 0.05;
// What a lane takes ahead of a read: 2 ms at the rate, so that every lane's
// grant together stays a small part of any second.
constexpr double kGrantSeconds = 0.002;
constexpr double kLeastGrant = 16 * 1024;
constexpr double kMostGrant = 1024 * 1024;

}  // namespace

RateLimit::RateLimit(double bytes_per_second, Pacer pacer)
    : rate_(bytes_per_second),
      burst_(bytes_per_second * kBurstSeconds),
      pacer_(std::move(pacer)),
      tokens_(burst_),
      last_(pacer_.now()) {}

void RateLimit::take(uint64_t bytes, const std::atomic<bool>* stop) {
    double debt = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = pacer_.now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = std::max(last_, now);
        tokens_ = std::min(burst_, tokens_ + elapsed * rate_) - static_cast<double>(bytes);
        debt = -tokens_;
    }
    // The bytes are taken whether or not the wait is cut short, so the next
    // taker waits for them too.
    if (debt > 0) {
        pacer_.sleep(Millis(static_cast<int64_t>(std::ceil(debt / rate_ * 1000.0))), stop);
    }
}

uint64_t RateLimit::grant() const {
    return static_cast<uint64_t>(std::clamp(rate_ * kGrantSeconds, kLeastGrant, kMostGrant));
}

std::shared_ptr<RateLimit> rate_limit_for(uint64_t max_rate_bps, const Pacer& pacer) {
    if (max_rate_bps == 0) return nullptr;
    return std::make_shared<RateLimit>(
        std::max(static_cast<double>(max_rate_bps) / 8.0, kLowestLimitBytes), pacer);
}

}  // namespace vantoro::receive
