#pragma once
// A clock that moves only when the code under test sleeps, so waits of
// minutes run at once and their schedule can be checked exactly.

#include <atomic>
#include <functional>
#include <vector>

#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive::testing {

struct FakePace {
    Clock::time_point t{};
    std::vector<Millis> sleeps;
    std::function<void(size_t)> on_sleep;  // called with the sleep's number, from 1

    Pacer pace() {
        return {[this] { return t; },
                [this](Millis d, const std::atomic<bool>*) {
                    sleeps.push_back(d);
                    t += d;
                    if (on_sleep) on_sleep(sleeps.size());
                }};
    }
};

}  // namespace vantoro::receive::testing
