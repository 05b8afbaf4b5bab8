#pragma once
// A sink's finish thread, polled by the session without ever waiting.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

class FinishThread {
  public:
    // Starts `body` on a thread named `name`; an earlier one is let go
    // without waiting.
    template <typename F>
    Result<void> start(std::string name, F body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = spawn_named(std::move(name), [done, body = std::move(body)]() mutable {
            struct MarkDone {
                std::atomic<bool>& flag;
                ~MarkDone() { flag.store(true); }
            } mark{*done};
            return FinishResult(body());
        });
        if (!thread) return std::unexpected(std::move(thread).error());
        thread_ = std::move(*thread);
        done_ = std::move(done);
        return {};
    }

    // Nothing while the thread runs (or none was started), then its result
    // once; "finish thread failed" when it ended abnormally.
    std::optional<FinishResult> poll() {
        if (!thread_ || !done_->load()) return std::nullopt;
        auto handle = std::move(*thread_);
        thread_.reset();
        auto joined = handle.join("finish thread failed");
        if (!joined) return FinishResult(std::unexpected(std::move(joined).error()));
        return std::move(*joined);
    }

  private:
    std::optional<JoinHandle<FinishResult>> thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace vantoro::engine
