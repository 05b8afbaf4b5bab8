#pragma once
// Random bytes for nonces, connection ids and retry timing.

#include <cstdint>
#include <span>

namespace vantoro::proto {

// Fills the buffer from the system's generator (with its fallback); a system
// with neither stops the process with "system random source failed".
void random_bytes(std::span<uint8_t> out);

}  // namespace vantoro::proto
