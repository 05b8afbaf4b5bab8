/*
 * Drops, doubles and delays deliveries for tests. Impairer::pass() draws each delivery's fate from
 * a seeded generator, then either runs it on the caller's thread or hands it to a DelayLine. That
 * line's one thread runs the actions as they fall due.
 */
#include "vantoro/testserver/impairment.hpp"

#include <chrono>

#include "vantoro/util/clock.hpp"

namespace vantoro::testserver {

DelayLine::DelayLine() : thread_([this] { run(); }) {}

// Actions still waiting are discarded, not run.
DelayLine::~DelayLine() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DelayLine::push(uint64_t due, std::function<void()> action) {
    {
        std::lock_guard lk(mu_);
        items_.push({due, order_++, std::move(action)});
    }
    wake_.notify_all();
}

void DelayLine::run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (items_.empty()) {
            wake_.wait(lk);
            continue;
        }
        uint64_t now = mono_now_ns();
        if (items_.top().due > now) {
            wake_.wait_for(lk, std::chrono::nanoseconds(items_.top().due - now));
            continue;
        }
        // top() gives only const access; the item is popped at once, so nothing sees it emptied.
        auto action = std::move(const_cast<Item&>(items_.top()).action);
        items_.pop();
        // Unlocked, so an action may push another one.
        lk.unlock();
        action();
        lk.lock();
    }
}

Impairer::Impairer(Impairment impairment, uint64_t stream) {
    set(impairment, stream);
}

void Impairer::set(Impairment impairment, uint64_t stream) {
    std::lock_guard lk(mu_);
    imp_ = impairment;
    // Seed 2 with stream 3 gives 2000009, so streams sharing a seed draw different sequences.
    rng_.seed(impairment.seed * 1'000'003 + stream);
}

bool Impairer::active() const {
    std::lock_guard lk(mu_);
    return imp_.active();
}

void Impairer::pass(DelayLine& line, std::function<void()> deliver) {
    int copies = 1;
    uint64_t delay_ns = 0;
    {
        std::lock_guard lk(mu_);
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < imp_.drop) {
            ++dropped_;
            return;
        }
        if (u(rng_) < imp_.duplicate) copies = 2;
        delay_ns = imp_.delay_us * 1000;
        // The extra delay lets later deliveries overtake this one.
        if (u(rng_) < imp_.reorder) delay_ns += imp_.reorder_us * 1000;
    }
    for (int i = 0; i < copies; ++i) {
        if (delay_ns == 0)
            deliver();
        else
            line.push(mono_now_ns() + delay_ns, deliver);
    }
}

}  // namespace vantoro::testserver
