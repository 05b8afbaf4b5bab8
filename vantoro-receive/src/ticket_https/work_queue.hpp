#pragma once
// The loop of a transfer's lane or part threads: take a unit, do it, stop at
// the first error any thread met or when the caller says stop. Threads are
// joined before the call that started them returns.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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

// The same loop with each unit prepared one ahead on a helper thread, so the
// work on a unit overlaps the preparation of the next and neither waits on
// the other. `prepare(ending)` runs on the helper: it takes a unit and makes
// it ready, giving nothing when none is left or when `ending()` (which it
// may ask as often as it likes) says the loop is over, and an error that
// ends the loop once the units before it are done. `work` (Unit → Result<void>)
// gets the prepared units in order; a unit prepared when the stop flag is
// raised or another thread failed is dropped, not worked. At most one
// prepared unit waits, and the helper is joined before this returns.
template <typename Unit, typename Prepare, typename Work>
void run_queue_ahead(ErrorSlot& slot, const std::atomic<bool>* stop, Prepare&& prepare,
                     Work&& work) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<Unit>> ready;  // prepared, not yet taken by the loop
    bool dry = false;                   // the helper has ended
    std::atomic<bool> closing{false};   // the loop has ended
    auto ending = [&] {
        return closing.load() || slot.holds() || (stop != nullptr && stop->load());
    };
    std::thread helper([&] {
        std::optional<Result<Unit>> made;
        try {
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return !ready || closing.load(); });
                }
                if (ending()) break;
                made = prepare(ending);
                if (!made) break;
                const bool failed = !*made;
                {
                    std::lock_guard lock(mutex);
                    ready = std::move(made);
                }
                changed.notify_all();
                if (failed) break;
            }
        } catch (...) {
            // Only `prepare` throws, and nothing waits prepared while it runs.
            std::lock_guard lock(mutex);
            ready.emplace(fail(https_transfer_panicked()));
        }
        {
            std::lock_guard lock(mutex);
            dry = true;
        }
        changed.notify_all();
    });
    struct Join {
        std::mutex& mutex;
        std::condition_variable& changed;
        std::atomic<bool>& closing;
        std::thread& helper;
        ~Join() {
            {
                std::lock_guard lock(mutex);
                closing = true;
            }
            changed.notify_all();
            helper.join();
        }
    } join{mutex, changed, closing, helper};

    for (;;) {
        std::optional<Result<Unit>> unit;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return ready.has_value() || dry; });
            if (!ready) return;
            unit = std::exchange(ready, std::nullopt);
        }
        changed.notify_all();
        if (!*unit) {
            slot.store(std::move(*unit).error());
            return;
        }
        if (slot.holds() || (stop != nullptr && stop->load())) return;
        auto done = work(std::move(**unit));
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
