#pragma once
// Start on an offer card: the job is made at once; or a download whose target
// file exists is first compared with the server's copy, or the user is asked;
// or a receive-portal send first asks the portal for its upload ticket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Nothing when accepted (a job made, a check or a request started, or
// nothing to do), else the sentence for the page. Call without the lock.
std::optional<std::string> start_offer(const std::shared_ptr<AppState>& state, uint64_t offer);

}  // namespace vantoro::desktop
