#include "vantoro/desktop/store/ordered_save.hpp"

#include <exception>
#include <optional>

namespace vantoro::desktop {

uint64_t OrderedSave::take(Content content) {
    std::lock_guard guard(mutex_);
    // Only the newest content waiting is worth writing.
    pending_ = std::move(content);
    pending_ticket_ = ++taken_;
    return pending_ticket_;
}

void OrderedSave::finish(uint64_t ticket) {
    std::unique_lock guard(mutex_);
    while (written_ < ticket) {
        if (busy_) {
            done_.wait(guard);
            continue;
        }
        // Become the writer of whatever is newest.
        busy_ = true;
        Content content = std::move(pending_);
        pending_ = nullptr;
        uint64_t writing = pending_ticket_;
        guard.unlock();
        // A save that throws must not leave the file busy for every later
        // save: it counts as a failed write and the next writer goes on.
        std::optional<std::string> stopped;
        try {
            write_(content());
        } catch (const std::exception& e) {
            stopped = std::string("the save stopped: ") + e.what();
        } catch (...) {
            stopped = "the save stopped";
        }
        if (stopped) {
            // If even the report of the failure throws, nothing is left to
            // tell; the next writer goes on.
            try {
                write_(fail(*stopped));
            } catch (...) {  // NOLINT(bugprone-empty-catch): as said above
            }
        }
        guard.lock();
        written_ = writing;
        busy_ = false;
        done_.notify_all();
    }
}

}  // namespace vantoro::desktop
