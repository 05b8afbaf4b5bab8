#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantoro {

// Fills `out` from the system's random source (getrandom, then /dev/urandom).
// A system without either stops the process with "system random source failed".
void fill_random(std::span<uint8_t> out);

uint64_t random_u64();

// The system generators fill_random asks, the preferred one first. Each fills
// the whole buffer or answers false. Tests hand in failing ones to check the
// fallback.
struct RandomSources {
    bool (*preferred)(std::span<uint8_t> out);
    bool (*fallback)(std::span<uint8_t> out);
};
const RandomSources& system_random_sources();
void fill_random_from(const RandomSources& sources, std::span<uint8_t> out);

}  // namespace vantoro
