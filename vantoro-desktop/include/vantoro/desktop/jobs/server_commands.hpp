#pragma once
// The page's settings commands on the shared state: each changes the
// settings under the state lock, saves settings.json, releases and pumps.
// A refused value is refused before the lock is taken.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Applies one change to the settings, saves settings.json under the lock,
// then pumps (which publishes).
void change_settings(AppState& state, const std::function<void(Settings&)>& change);

std::expected<void, std::string> save_server(AppState& state, std::string_view host,
                                             std::string_view transport, uint8_t lanes,
                                             bool auto_update);
void remove_server(AppState& state, std::string_view host);
void clear_servers(AppState& state);

// The saved-server half of "use automatic" for a job a protocol setting held
// back: the setting named by the job's `blockedBy` goes back to automatic.
// Saves both files and pumps; the caller then resumes the job.
std::expected<void, std::string> reset_server_transport(AppState& state, uint64_t job_id);

inline constexpr std::string_view kChooseIfExists = "Choose ask, replace or compare.";
inline constexpr std::string_view kChooseStartMode = "Choose queue or now.";
inline constexpr std::string_view kJobNotInList = "This transfer is no longer in the list.";
inline constexpr std::string_view kNothingHoldsBack =
    "No protocol setting is holding this transfer back.";

}  // namespace vantoro::desktop
