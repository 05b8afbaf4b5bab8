#pragma once
// Rate texts in bits per second with decimal multipliers ("500m", "2.5g",
// "20mbps") turned into bytes per second.

#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

Result<double> parse_rate(std::string_view text);

}  // namespace vantoro::engine
