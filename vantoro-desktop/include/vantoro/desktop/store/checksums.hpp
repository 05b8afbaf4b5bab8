#pragma once
// A cache of the BLAKE3 checksums of local files, keyed by path and by the
// file's size and modification time, kept in checksums.json so an unchanged
// file is hashed once. A large file hashed anyway also gets its chunk list
// kept for a later delta transfer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/store/store.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

using engine::Stamp;

struct Known {
    std::filesystem::path path;  // as the caller gave it
    Stamp stamp;
    std::string blake3;  // 64 lower-case hex digits
    bool operator==(const Known&) const = default;
};

inline constexpr size_t kKnownChecksumsMax = 1000;
// Files this large are read once for both their checksum and their chunk list.
inline constexpr uint64_t kChunkListMinBytes = 8'388'608;

// The list behind its own lock, loaded from checksums.json on first use.
class ChecksumCache {
  public:
    ChecksumCache() = default;

  private:
    friend std::optional<std::string> cached_checksum(const Store&, const std::filesystem::path&,
                                                      const Stamp&);
    friend void update_checksum_cache(const Store&, const std::filesystem::path&, uint64_t,
                                      uint64_t, const std::string&);
    friend std::vector<Known> known_checksums(const Store&);
    std::mutex mutex_;
    bool loaded_ = false;
    std::vector<Known> known_;
};

// Called with the bytes done and the total; answering false stops.
using ChecksumProgress = std::function<bool(uint64_t done, uint64_t total)>;

// The file's checksum: from the cache when path, size and modification time
// match, else by reading the file (without holding the cache lock); none when
// the file has no stamp, cannot be read, or `progress` stops it.
std::optional<std::string> local_file_checksum(const Store& store,
                                               const std::filesystem::path& path,
                                               const ChecksumProgress& progress = {});

// Records a checksum made elsewhere for the file version (size, modified_ns);
// nothing when the file is no longer that version. Saves checksums.json.
void update_checksum_cache(const Store& store, const std::filesystem::path& path, uint64_t size,
                           uint64_t modified_ns, const std::string& blake3);

// The entry for exactly this version of the file, if any.
std::optional<std::string> cached_checksum(const Store& store, const std::filesystem::path& path,
                                           const Stamp& stamp);

// A copy of the cache, oldest first.
std::vector<Known> known_checksums(const Store& store);

// The list in checksums.json; none without a folder or when it does not read.
std::optional<std::vector<Known>> load_checksum_cache(const Store& store);

Result<std::string> write_checksums_json(const std::vector<Known>& known);
Result<std::vector<Known>> read_checksums_json(std::string_view text);

// Paths compare component by component; "/" alone separates components, and
// repeated separators and "." components do not count.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantoro::desktop
