#pragma once
// The first error that any thread of a transfer met; later ones are dropped.

#include <mutex>
#include <optional>

#include "vantoro/util/error.hpp"

namespace vantoro::receive {

class ErrorSlot {
  public:
    void store(Error e) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(e);
    }
    bool holds() const {
        std::lock_guard lock(mutex_);
        return error_.has_value();
    }
    std::optional<Error> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(error_, std::nullopt);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Error> error_;
};

}  // namespace vantoro::receive
