// Prefaulting with madvise; kernels before 5.14 refuse the advice and the
// pages are faulted in on first write as before.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/prefault.hpp"

namespace vantoro::engine::platform {

bool prefault_for_writing(void* data, size_t len) {
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    // The advice takes whole pages: those at the edges that the range only
    // partly covers are faulted as usual.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + len) & ~(page - 1);
    if (last <= first) return true;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)data;
    (void)len;
    return false;
#endif
}

}  // namespace vantoro::engine::platform
