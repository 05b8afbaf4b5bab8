#pragma once
// The routes a ticket's transfer can run on.

#include <cstdint>

namespace vantoro::receive {

// The values are the one-byte route codes.
enum class Route : uint8_t { Https = 0, Udp = 1, Tcp = 2, None = 3 };

}  // namespace vantoro::receive
