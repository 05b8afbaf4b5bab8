/*
 * Sends state snapshots to the page, keeping only the newest: three publishes before deliver runs
 * cause one "state" event with the third text.
 */
#include "vantoro/desktop/app/state_delivery.hpp"

#include <cstdio>

namespace vantoro::desktop {

void StateDelivery::publish(const Snapshot& snapshot) {
    std::string text;
    if (auto r = write_snapshot(snapshot, text); !r) {
        std::fprintf(stderr, "vantoro-desktop: could not send the state: %s\n",
                     r.error().to_string().c_str());
        return;
    }
    {
        std::lock_guard guard(mutex_);
        pending_ = std::move(text);
        if (std::exchange(scheduled_, true)) return;
    }
    // Posted after the lock is released, because deliver takes mutex_ itself.
    shell_.to_main([self = shared_from_this()]() { self->deliver(); });
}

void StateDelivery::deliver() {
    std::string text;
    {
        std::lock_guard guard(mutex_);
        // Cleared under the same lock that takes the text, so a later publish schedules a new
        // delivery and none is stranded.
        scheduled_ = false;
        if (!pending_) return;
        text = std::move(*pending_);
        pending_.reset();
    }
    shell_.emit("state", std::move(text));
}

Publisher StateDelivery::publisher() {
    // Needs an object owned by a shared_ptr; otherwise the weak pointer is empty and the publisher
    // does nothing.
    return [weak = weak_from_this()](const Snapshot& snapshot) {
        if (auto self = weak.lock()) self->publish(snapshot);
    };
}

}  // namespace vantoro::desktop
