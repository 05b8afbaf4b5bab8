#pragma once
// Memory backed by large pages where the system has them. A buffer that is
// filled and read again and again while tens of MiB of others rotate with it
// needs a page-table walk for nearly every 4 KiB page it touches; one large
// page covers 512 of them with one entry.

#include <cstddef>

namespace vantoro::engine::platform {

// The size of a large page; also the alignment of what map_large_pages gives.
inline constexpr size_t kLargePageBytes = 2u << 20;

// A zero-filled range of `len` bytes (a multiple of kLargePageBytes) aligned
// to a large page, that asks for large pages (a hint: the system may give
// small ones). Null when no memory could be mapped.
void* map_large_pages(size_t len);
void unmap_large_pages(void* data, size_t len);

}  // namespace vantoro::engine::platform
