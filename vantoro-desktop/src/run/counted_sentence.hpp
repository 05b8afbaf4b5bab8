#pragma once

#include <cstddef>
#include <string>

namespace vantoro::desktop {

// The sentence for one item, or the one for many with the count between its
// head and tail.
inline std::string many_or_one(size_t n, const std::string& one, const std::string& head,
                               const std::string& tail) {
    return n == 1 ? one : head + std::to_string(n) + tail;
}

}  // namespace vantoro::desktop
