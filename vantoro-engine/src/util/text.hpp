#pragma once

#include <string>
#include <string_view>

namespace vantoro::engine {

// A new owned text with the same bytes, no spare capacity.
std::string string_from_str(std::string_view text);

}  // namespace vantoro::engine
