#pragma once
// The loop of a transfer's lane or part threads: take a unit, do it, stop at
// the first error any thread met or when the caller says stop. Threads are
// joined before the call that started them returns.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantoro/receive/https_retry.hpp"
#include "vantoro/receive/ticket_https/error_slot.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// Runs until the slot holds an error, the stop flag is raised or `take`
// (giving an optional unit) runs dry; `work` (unit → Result<void>) does one.
template <typename Take, typename Work>
void run_queue(ErrorSlot& slot, const std::atomic<bool>* stop, Take&& take, Work&& work) {
    for (;;) {
        if (slot.holds()) return;
        if (stop != nullptr && stop->load()) return;
        auto unit = take();
        if (!unit) return;
        auto done = work(*unit);
        if (!done) {
            slot.store(std::move(done).error());
            return;
        }
    }
}

// Runs `body` on n threads and joins them; a thread ended by an exception
// leaves "the HTTPS transfer stopped unexpectedly" in the slot.
template <typename Body>
void run_threads(size_t n, ErrorSlot& slot, Body&& body) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            try {
                body();
            } catch (...) {
                slot.store(https_transfer_panicked());
            }
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace vantoro::receive
