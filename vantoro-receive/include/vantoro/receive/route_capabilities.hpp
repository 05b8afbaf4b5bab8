#pragma once
// Whether a server offers everything a transfer needs to start over HTTPS
// and move to a faster route later.

#include <string>
#include <string_view>
#include <vector>

namespace vantoro::receive {

// True when the words hold "ticket-https" and "data-probe" and, unless the
// direction is exactly "download", "route-handoff"; words are compared whole
// and with their case.
bool route_capabilities_present(const std::vector<std::string>& words, std::string_view direction);

}  // namespace vantoro::receive
