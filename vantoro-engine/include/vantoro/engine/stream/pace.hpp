#pragma once
// Pacing of the chunks a stream sender writes, and of what the readers of a
// receive take off their streams.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

// Advances `next_send_ns` (on the clock `now_ns` was read on) by the time
// `bytes` take at `rate` bytes/s and returns how long to wait before writing
// them. A rate of 0 or less means no limit. An idle sender catches up at most
// 100 ms worth of data at full speed.
std::chrono::nanoseconds pace_stream_write_at(uint64_t now_ns, uint64_t& next_send_ns,
                                              uint64_t bytes, double rate);

// A receive rate limit shared by the threads that read one session's
// streams. Each asks before it reads a piece and waits its turn, so the
// sender is held back by the streams' own flow control. The limit is read
// live, in bytes/s; 0 means none.
class ReadPace {
  public:
    ReadPace(std::shared_ptr<std::atomic<uint64_t>> limit, Clock& clock, SocketWaits& waits)
        : limit_(std::move(limit)), clock_(clock), waits_(waits) {}

    // Returns once `bytes` may be read.
    void take(uint64_t bytes);

  private:
    std::shared_ptr<std::atomic<uint64_t>> limit_;
    Clock& clock_;
    SocketWaits& waits_;
    std::mutex lock_;
    uint64_t next_ns_ = 0;
};

}  // namespace vantoro::engine
