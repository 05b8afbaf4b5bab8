#pragma once
// The page's saved-server commands on the shared state: each changes the
// list under the state lock, saves settings.json, releases and pumps.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

std::expected<void, std::string> save_server(AppState& state, std::string_view host,
                                             std::string_view transport, uint8_t lanes,
                                             bool auto_update);
void remove_server(AppState& state, std::string_view host);
void clear_servers(AppState& state);

// The saved-server half of "use automatic" for a job a protocol setting held
// back: the setting named by the job's `blockedBy` goes back to automatic.
// Saves both files and pumps; the caller then resumes the job.
std::expected<void, std::string> reset_server_transport(AppState& state, uint64_t job_id);

inline constexpr std::string_view kJobNotInList = "This transfer is no longer in the list.";
inline constexpr std::string_view kNothingHoldsBack =
    "No protocol setting is holding this transfer back.";

}  // namespace vantoro::desktop
