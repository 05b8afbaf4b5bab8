#pragma once
// Kept chunk lists: the chunk list of a local file, stored in the settings
// folder's "lists" so a later transfer need not read the whole file again.
// A kept list is found by the file's path and trusted only while the file's
// size and modification time are exactly those it was made from. Both the
// window process and the workers use the folder at once, without locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

// Kept lists that remain after a save; older ones are deleted.
inline constexpr size_t KEPT_LIST_LIMIT = 32;

// The kept list of `file`: the first 32 hex digits of the BLAKE3 of the
// path's bytes exactly as given (no normalising), then ".vtd".
std::filesystem::path chunk_list_path(const std::filesystem::path& lists_folder,
                                      const std::filesystem::path& file);

// Keeps `list` for `file` when the file is still the version of `size` bytes
// last modified at `modified_ns`; then deletes all but the 32 newest kept
// lists. A failure is reported on standard error, never returned.
void save_chunk_list(const std::filesystem::path& lists_folder, const std::filesystem::path& file,
                     uint64_t size, uint64_t modified_ns, const engine::delta::ChunkList& list);

// The kept list of `file` when there is one for the file's current size and
// modification time and it reads back whole; none otherwise.
std::optional<engine::delta::ChunkList> load_chunk_list(const std::filesystem::path& lists_folder,
                                                        const std::filesystem::path& file);

struct KeptList {
    int64_t changed_s = 0;  // last write as the listing reports it
    int64_t changed_ns = 0;
    std::filesystem::path path;
};

// Every kept list (a name with the extension "vtd", exactly) in the folder;
// none when the folder cannot be listed. Entries that cannot be read are
// skipped.
std::optional<std::vector<KeptList>> list_kept_chunk_lists(
    const std::filesystem::path& lists_folder);

}  // namespace vantoro::desktop
