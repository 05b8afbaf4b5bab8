// Transparent huge pages asked for one range at a time (the system's
// "madvise" mode); where they are off, the range works with small pages.

#include <sys/mman.h>

#include <cstdint>

#include "vantoro/engine/platform/large_pages.hpp"

namespace vantoro::engine::platform {

void* map_large_pages(size_t len) {
    // Map one large page more than asked and trim both ends to the alignment.
    const size_t span = len + kLargePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kLargePageBytes - 1) & ~(uintptr_t{kLargePageBytes} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t tail = aligned + len;
    if (start + span > tail) ::munmap(reinterpret_cast<void*>(tail), start + span - tail);
    void* data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)::madvise(data, len, MADV_HUGEPAGE);
#endif
    return data;
}

void unmap_large_pages(void* data, size_t len) {
    ::munmap(data, len);
}

}  // namespace vantoro::engine::platform
