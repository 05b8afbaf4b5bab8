#pragma once
// Reading a whole trust file; anything that is not a readable regular file
// gives nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantoro::tls::detail {

// The file's bytes, or nothing when it cannot be read or is larger than
// max_bytes.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           uintmax_t max_bytes = UINTMAX_MAX);

}  // namespace vantoro::tls::detail
