/*
 * Decides from a server's capability words whether a route can be used; any direction other than
 * exactly "download" also needs the handoff word.
 */
#include "vantoro/receive/route_capabilities.hpp"

#include <algorithm>

#include "vantoro/receive/server_version.hpp"

namespace vantoro::receive {

bool route_capabilities_present(const std::vector<std::string>& words, std::string_view direction) {
    auto has = [&](std::string_view word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    return has(kCapTicketHttps) && has(kCapDataProbe) &&
           (direction == "download" || has(kCapRouteHandoff));
}

}  // namespace vantoro::receive
