#pragma once
// The BLAKE3 hash of a whole local file, as uploads finish with and as the
// job list checks local files with.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantoro::receive {

// Called after each piece with the bytes hashed so far and the file's length;
// answering false stops the hashing.
using HashProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Lower-case hex of the file's BLAKE3 hash (64 characters). Nothing when the
// file cannot be opened or sized, a read fails, or `progress` answers false.
std::optional<std::string> blake3_file_hex(const std::filesystem::path& path,
                                           const HashProgress& progress = {});

}  // namespace vantoro::receive
