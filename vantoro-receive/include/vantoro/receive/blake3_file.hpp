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

// The same hash on up to `threads` threads, for a file whose hash stands
// between a transfer and its end: the file is cut along BLAKE3's own tree
// into subtrees of at most `leaf` bytes, each hashed on its own, and the
// root put together from them.
std::optional<std::string> blake3_file_hex_on_threads(const std::filesystem::path& path,
                                                      size_t threads,
                                                      uint64_t leaf = uint64_t{32} << 20);

// The machine's processors, at most 8: the threads for the above.
size_t hash_threads();

}  // namespace vantoro::receive
