#pragma once
// Buffers of up to half a large page, two to a page, so that large pages
// hold 1 MiB buffers without doubling their memory. A page goes back to the
// system once both its halves are free.

#include <cstddef>
#include <cstdint>

#include "vantoro/engine/platform/large_pages.hpp"

namespace vantoro::engine {

inline constexpr size_t kPageHalfBytes = platform::kLargePageBytes / 2;

// `len` zero-filled bytes (at most kPageHalfBytes) in a free half of a large
// page, or null when none could be had.
uint8_t* take_page_half(size_t len);
// Gives back what take_page_half gave.
void give_back_page_half(uint8_t* data);

}  // namespace vantoro::engine
