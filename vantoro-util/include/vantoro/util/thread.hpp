#pragma once
// Named threads with 2 MiB stacks. A thread that ends abnormally (its body
// threw) is reported at join as an error named after the thread's role.

#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantoro/util/error.hpp"

namespace vantoro {

inline constexpr size_t kThreadStackBytes = size_t{2} * 1024 * 1024;

namespace detail {
struct ThreadStart {
    std::string name;
    std::function<void()> body;
    bool failed = false;
};
// Starts a pthread with the given stack size and name (cut to 15 bytes).
Result<pthread_t> start_thread(std::shared_ptr<ThreadStart> start, size_t stack_bytes);
}  // namespace detail

template <typename T>
class JoinHandle {
  public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&& o) noexcept { *this = std::move(o); }
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (this != &o) {
            detach();
            tid_ = o.tid_;
            joinable_ = std::exchange(o.joinable_, false);
            start_ = std::move(o.start_);
            value_ = std::move(o.value_);
        }
        return *this;
    }
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // A handle dropped without join lets the thread run on by itself.
    ~JoinHandle() { detach(); }

    bool joinable() const { return joinable_; }

    // Waits for the thread; an abnormal end becomes `failure_text` (for
    // example "reader thread failed").
    Result<T> join(const std::string& failure_text) {
        if (!joinable_) return fail(failure_text);
        pthread_join(tid_, nullptr);
        joinable_ = false;
        if (start_->failed) return fail(failure_text);
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(**value_);
        }
    }

    void detach() {
        if (joinable_) pthread_detach(tid_);
        joinable_ = false;
    }

  private:
    template <typename F>
    friend auto spawn_named(std::string name, F&& body, size_t stack_bytes)
        -> Result<JoinHandle<std::invoke_result_t<F>>>;

    pthread_t tid_{};
    bool joinable_ = false;
    std::shared_ptr<detail::ThreadStart> start_;
    // Where the body's value lands; shared with the thread.
    std::shared_ptr<std::optional<std::conditional_t<std::is_void_v<T>, char, T>>> value_;
};

// Starts `body` on a new thread named `name` ("vantoro-" and its role).
template <typename F>
auto spawn_named(std::string name, F&& body, size_t stack_bytes = kThreadStackBytes)
    -> Result<JoinHandle<std::invoke_result_t<F>>> {
    using T = std::invoke_result_t<F>;
    JoinHandle<T> h;
    h.value_ = std::make_shared<std::optional<std::conditional_t<std::is_void_v<T>, char, T>>>();
    auto start = std::make_shared<detail::ThreadStart>();
    start->name = std::move(name);
    if constexpr (std::is_void_v<T>) {
        start->body = [b = std::forward<F>(body)]() mutable { b(); };
    } else {
        start->body = [b = std::forward<F>(body), slot = h.value_]() mutable {
            slot->emplace(b());
        };
    }
    h.start_ = start;
    auto tid = detail::start_thread(start, stack_bytes);
    if (!tid) return std::unexpected(std::move(tid).error());
    h.tid_ = *tid;
    h.joinable_ = true;
    return h;
}

// Number of logical processors this process may run on (at least 1).
size_t cpu_count();

// The calling thread's kernel thread id.
int current_tid();

}  // namespace vantoro
