#pragma once
// The user's speed limit over HTTPS: one token bucket per transfer, shared by
// every lane and part thread of it, so the limit holds for the transfer as a
// whole however many connections carry it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive {

// The lowest limit, as the wire route has it: 100 kbit/s.
inline constexpr double kLowestLimitBytes = 12'500.0;

class RateLimit {
  public:
    RateLimit(double bytes_per_second, Pacer pacer);

    // Accounts for `bytes` about to move (or just moved) and waits until the
    // limit allows them; a raised stop flag ends the wait early. Several
    // threads may take at once: each waits for its own share.
    void take(uint64_t bytes, const std::atomic<bool>* stop = nullptr);

    double bytes_per_second() const { return rate_; }
    // What a reader takes before it reads: a few milliseconds at the rate.
    uint64_t grant() const;

  private:
    const double rate_;
    const double burst_;  // what may move at once after a pause
    Pacer pacer_;
    std::mutex mutex_;
    double tokens_;
    Clock::time_point last_;
};

// The limit of a job's `max_rate_bps` (bits/s): / 8, at least 12,500 bytes/s;
// none for 0.
std::shared_ptr<RateLimit> rate_limit_for(uint64_t max_rate_bps, const Pacer& pacer = real_pacer());

}  // namespace vantoro::receive
