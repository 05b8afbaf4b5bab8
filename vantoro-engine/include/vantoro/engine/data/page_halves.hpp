#pragma once
// Buffers of up to half a large page, two to a page, so that large pages
// hold 1 MiB buffers without doubling their memory. A page goes back to the
// system once both its halves are free. Worth it for the buffers of a large
// item, which rotate through tens of MiB; for a small one a large page would
// cost a whole 2 MiB where a few small pages do.

#include <cstddef>
#include <cstdint>

#include "vantoro/engine/platform/large_pages.hpp"

namespace vantoro::engine {

inline constexpr size_t kPageHalfBytes = platform::kLargePageBytes / 2;

// Whether the buffers of an item of this many bytes go in page halves.
inline bool large_pages_for_item(uint64_t item_bytes) {
    return item_bytes >= 16 * kPageHalfBytes;
}

// `len` bytes (at most kPageHalfBytes) in a free half of a large page, or
// null when none could be had. Zero-filled unless `zeroed` is false, when a
// half used before keeps what it held.
uint8_t* take_page_half(size_t len, bool zeroed = true);
// Gives back what take_page_half gave; false (and nothing done) for memory
// it did not give.
bool give_back_page_half(void* data);

}  // namespace vantoro::engine
