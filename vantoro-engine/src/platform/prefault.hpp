#pragma once
// Making fresh memory ready before it is filled. A buffer the pipeline is
// about to fill byte by byte would otherwise take a page fault for every
// 4 KiB on its first use; on virtual machines each fault is a costly exit,
// so one call that maps the whole range at once is much cheaper.

#include <cstddef>

namespace vantoro::engine::platform {

// Maps the whole pages inside [data, data + len) writable now. A hint only:
// false when the system could not, and the pages are then faulted in as they
// are written.
bool prefault_for_writing(void* data, size_t len);

}  // namespace vantoro::engine::platform
