#pragma once
// The saves of one file, in the order their content was taken. The content is
// taken under the state lock (a cheap copy); serialising and the durable
// write run after the lock is released. An older content never replaces a
// newer one on disk, and a caller returns once its content, or a newer one,
// has been written (or its write failed).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

class OrderedSave {
  public:
    // Produces the file's text from the content taken under the lock.
    using Content = std::function<Result<std::string>()>;
    // Writes the text; reports its own failures.
    using Write = std::function<void(Result<std::string>)>;

    explicit OrderedSave(Write write) : write_(std::move(write)) {}

    // Call under the state lock: the content's place in the order.
    uint64_t take(Content content);
    // Call after releasing it: returns once `ticket` or a later one is done.
    void finish(uint64_t ticket);

  private:
    Write write_;
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t taken_ = 0;
    uint64_t written_ = 0;
    uint64_t pending_ticket_ = 0;
    Content pending_;
    bool busy_ = false;
};

}  // namespace vantoro::desktop
