#pragma once
// The patience with a server that is still computing something (checksums,
// a chunk list, a seed): ask again at a fixed pace, and give up once the
// progress it reports has not changed for a while. There is no overall limit
// while the progress keeps moving.

#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive {

inline constexpr Millis kQuietLimit{30'000};
inline constexpr Millis kCheckingPause{1'000};

// Watches one progress value (anything comparable). The first value seen,
// and every value that differs from the last one (going down counts), starts
// the quiet clock afresh.
template <typename T>
class QuietWatch {
  public:
    explicit QuietWatch(const Pacer& pacer, Millis limit = kQuietLimit)
        : pacer_(pacer), limit_(limit) {}

    void note(const T& value) {
        if (seen_ && last_ == value) return;
        seen_ = true;
        last_ = value;
        since_ = pacer_.now();
    }
    // True once the last value has stood unchanged for the limit.
    bool expired() const { return seen_ && pacer_.now() - since_ >= limit_; }

  private:
    const Pacer& pacer_;
    Millis limit_;
    bool seen_ = false;
    T last_{};
    Clock::time_point since_{};
};

}  // namespace vantoro::receive
