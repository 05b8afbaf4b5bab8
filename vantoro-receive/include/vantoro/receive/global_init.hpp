#pragma once
// The HTTP library's process-wide set-up. A program calls it once at start,
// before any thread exists; clients call it again before their first request,
// which then does nothing.

namespace vantoro::receive {

void https_global_init();

}  // namespace vantoro::receive
