#pragma once
// What a 206 answer to a ranged content request must say it holds.

#include <cstdint>
#include <optional>
#include <string>

#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// The answer's Content-Range must name exactly [start, end) of a file of
// `size` bytes ("*" for an unstated size). A total other than the listed
// size says the file changed on the server since it was listed, and is
// named as such.
Result<void> check_content_range(const std::string& host, const std::optional<std::string>& header,
                                 uint64_t start, uint64_t end, uint64_t size);

}  // namespace vantoro::receive
