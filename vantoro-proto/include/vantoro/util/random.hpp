#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantoro {

// Fills `out` from the system's random source (getrandom, then /dev/urandom).
// A system without either stops the process with "system random source failed".
void fill_random(std::span<uint8_t> out);

uint64_t random_u64();

}  // namespace vantoro
