#pragma once
// Unsigned integers laid out most significant byte first, as every wire
// format here carries them.

#include <cstddef>
#include <cstdint>

namespace vantoro {

// Writes the low `n` bytes of `v` (n at most 8) to p[0, n), the most
// significant first.
constexpr void put_be(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// The `n` bytes at p (n at most 8), the most significant first.
constexpr uint64_t get_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace vantoro
