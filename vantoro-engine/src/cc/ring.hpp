#pragma once
// A first-in first-out ring of values that grows by doubling when it is full.
// The controller's sample buffers are rings: new samples go in at the back,
// old ones leave at the front, and once a buffer has reached its working size
// pushing and popping allocate nothing.

#include <cstddef>
#include <utility>
#include <vector>

namespace vantoro::engine {

template <typename T>
class Ring {
  public:
    explicit Ring(size_t capacity = 16) {
        size_t c = 1;
        while (c < capacity) c <<= 1;
        slots_.resize(c);
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return slots_.size(); }

    // Index 0 is the oldest value, size() - 1 the newest.
    T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        (*this)[count_] = std::move(value);
        ++count_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    void pop_back() { --count_; }
    void clear() { head_ = count_ = 0; }

  private:
    void grow() {
        std::vector<T> bigger(slots_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace vantoro::engine
