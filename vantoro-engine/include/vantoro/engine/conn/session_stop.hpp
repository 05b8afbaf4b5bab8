#pragma once
// A caller's request to end a running session at once: lane 0 of the lanes
// sees it within one of its rounds and ends the session with its own error,
// which goes to the peer as any failure of this side does, so the peer ends
// its side now instead of waiting out its silence limit.

#include <atomic>
#include <memory>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Shared between the caller, who sets it, and every copy of the options.
using SessionStop = std::shared_ptr<std::atomic<bool>>;

inline bool stop_requested(const SessionStop& stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// What a stopped session ends with, and the peer reads.
inline Error stopped_here_error() {
    return Error("the transfer was stopped on the other computer");
}

}  // namespace vantoro::engine
