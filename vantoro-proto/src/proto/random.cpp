/*
 * Fills the caller's span with random bytes through the shared fill_random.
 */
#include "vantoro/proto/random.hpp"

#include "vantoro/util/random.hpp"

namespace vantoro::proto {

void random_bytes(std::span<uint8_t> out) {
    fill_random(out);
}

}  // namespace vantoro::proto
