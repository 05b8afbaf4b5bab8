#pragma once
// Files dragged over the window, as the page's drop events.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// The payload {type, paths} of one drop event ("enter", "over", "drop" or
// "leave"). A dropped path that is not valid UTF-8 refuses the whole drop:
// the notice names it, and the page gets "leave" so its drop target closes.
std::string drop_event_payload(AppState* state, std::string_view type,
                               const std::vector<std::filesystem::path>& paths);

}  // namespace vantoro::desktop
