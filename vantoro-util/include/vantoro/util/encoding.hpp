#pragma once
// Base64 (standard with padding, and URL-safe without padding) and hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::span<const uint8_t> bytes);  // no padding
// Strict: standard alphabet, padding required to a multiple of four.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);
// Strict: URL-safe alphabet, no padding.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const uint8_t> bytes);  // lower case
// Accepts upper and lower case; an odd length or another character fails.
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vantoro
