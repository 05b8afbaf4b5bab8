#pragma once
// An optional value kept on the heap: the record that holds it pays one
// pointer when it is absent. For a large part that few records have (a
// receive-portal send's state on a job), in a list of thousands.

#include <memory>
#include <optional>
#include <utility>

namespace vantoro::desktop {

// Reads and writes like std::optional<T>; copies copy the value.
template <typename T>
class Boxed {
  public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Boxed(const std::optional<T>& value) {
        if (value) value_ = std::make_unique<T>(*value);
    }
    Boxed(const Boxed& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    explicit operator bool() const { return value_ != nullptr; }
    bool has_value() const { return value_ != nullptr; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    template <typename... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() { value_.reset(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a || !b) return !a && !b;
        return *a == *b;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a; }

  private:
    std::unique_ptr<T> value_;
};

}  // namespace vantoro::desktop
