#pragma once
// Pacing of the chunks a stream sender writes.

#include <chrono>
#include <cstdint>

namespace vantoro::engine {

// Advances `next_send_ns` (on the clock `now_ns` was read on) by the time
// `bytes` take at `rate` bytes/s and returns how long to wait before writing
// them. A rate of 0 or less means no limit. An idle sender catches up at most
// 100 ms worth of data at full speed.
std::chrono::nanoseconds pace_stream_write_at(uint64_t now_ns, uint64_t& next_send_ns,
                                              uint64_t bytes, double rate);

}  // namespace vantoro::engine
