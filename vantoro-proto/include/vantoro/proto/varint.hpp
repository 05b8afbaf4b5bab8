#pragma once
// Variable-length integers of RFC 9000, section 16: the two top bits of the
// first byte give the length (1, 2, 4 or 8 bytes), the rest is big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::proto {

// Appends `value` (below 2^62; not checked) in its shortest form.
void put_varint(std::vector<uint8_t>& out, uint64_t value);

struct Varint {
    uint64_t value;
    size_t next;  // the position after the number
};

// Reads the number at `pos`; longer forms than needed are accepted. Fails with
// "truncated number" when the body ends first.
Result<Varint> read_varint(std::span<const uint8_t> body, size_t pos);

}  // namespace vantoro::proto
