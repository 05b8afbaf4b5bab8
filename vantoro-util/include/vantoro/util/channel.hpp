#pragma once
// Multi-producer, multi-consumer channels. A channel fails once the other side
// is gone: receiving fails when every sender has been dropped and nothing is
// left, sending fails when every receiver has been dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantoro {

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    size_t capacity = 0;  // 0 = unbounded
    bool bounded = false;
    size_t senders = 0;
    size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Blocks while a bounded channel is full. False when no receiver is left
    // (the value is then dropped).
    bool send(T value) {
        if (!s_) return false;
        std::unique_lock lk(s_->mu);
        s_->writable.wait(lk, [&] {
            return s_->receivers == 0 || !s_->bounded || s_->items.size() < s_->capacity;
        });
        if (s_->receivers == 0) return false;
        s_->items.push_back(std::move(value));
        lk.unlock();
        s_->readable.notify_one();
        return true;
    }

    // Never blocks: gives the value back when the channel is full or closed.
    std::optional<T> try_send(T value) {
        if (!s_) return value;
        std::unique_lock lk(s_->mu);
        if (s_->receivers == 0 || (s_->bounded && s_->items.size() >= s_->capacity)) return value;
        s_->items.push_back(std::move(value));
        lk.unlock();
        s_->readable.notify_one();
        return std::nullopt;
    }

    bool connected() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return s_->receivers > 0;
    }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            --s_->senders;
        }
        s_->readable.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

  private:
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(const Receiver& o) : s_(o.s_) { attach(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Blocks until a value arrives; nothing once every sender is gone and the
    // channel is empty.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lk(s_->mu);
        s_->readable.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
        return take(lk);
    }

    RecvStatus try_recv(T& out) {
        if (!s_) return RecvStatus::Disconnected;
        std::unique_lock lk(s_->mu);
        if (s_->items.empty())
            return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
        out = std::move(*take(lk));
        return RecvStatus::Ok;
    }

    template <typename Rep, typename Period>
    RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
        if (!s_) return RecvStatus::Disconnected;
        std::unique_lock lk(s_->mu);
        if (!s_->readable.wait_for(lk, timeout,
                                   [&] { return !s_->items.empty() || s_->senders == 0; }))
            return RecvStatus::Timeout;
        if (s_->items.empty()) return RecvStatus::Disconnected;
        out = std::move(*take(lk));
        return RecvStatus::Ok;
    }

    size_t size() const {
        if (!s_) return 0;
        std::lock_guard lk(s_->mu);
        return s_->items.size();
    }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            if (--s_->receivers == 0) s_->items.clear();
        }
        s_->writable.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>& lk) {
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        lk.unlock();
        s_->writable.notify_one();
        return v;
    }
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel that holds at most `capacity` values (at least one); senders wait when full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->bounded = true;
    s->capacity = capacity == 0 ? 1 : capacity;
    s->senders = 1;
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->senders = 1;
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vantoro
