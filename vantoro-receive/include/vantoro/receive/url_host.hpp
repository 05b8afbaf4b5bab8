#pragma once
// The host of an address a browser is to open, as the HTTP library reads it.

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::receive {

// The host of `url` when it is an absolute "https://" URL with a host and
// holds no white space (Unicode included) and no control character; an IPv6
// host keeps its brackets. None for any other text.
std::optional<std::string> https_url_host(std::string_view url);

}  // namespace vantoro::receive
