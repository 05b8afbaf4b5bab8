#pragma once
// Unsigned integers laid out byte by byte: most significant byte first, as
// every wire format here carries them, or least significant first, as the
// stored chunk lists and the tree index stamp hold them.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Writes the low `n` bytes of `v` (n at most 8) to p[0, n), the least
// significant first.
constexpr void put_le(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The `n` bytes at p (n at most 8), the least significant first.
constexpr uint64_t get_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// put_le at the end of `out`.
inline void append_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    out.resize(out.size() + n);
    put_le(out.data() + out.size() - n, v, n);
}

}  // namespace vantoro
