#pragma once

#include "vantoro/receive/https_client.hpp"

namespace vantoro::receive {

// How often a lane waiting for body bytes looks at its stop flags.
inline constexpr Millis kStopCheck{200};

}  // namespace vantoro::receive
