#pragma once
// Waiting in tests for something another thread or process does: the condition
// is polled until it holds or the time is up, so tests order events by what
// happened, never by sleeping a guessed time.

#include <chrono>
#include <thread>

namespace vantoro::test_time {

// Whether `done()` held within `within`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vantoro::test_time
