#pragma once
// What a folder walk needs of the file system: an entry's own attributes
// (never those of a link's target) and the names in a folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

enum class EntryKind : uint8_t {
    File,
    Folder,
    Link,
    Special,  // FIFO, socket or device: never opened, never sent
};

struct EntryInfo {
    EntryKind kind = EntryKind::File;
    uint64_t size = 0;
    // Last-write time in whole seconds since 1970, rounded down; 0 before 1970.
    int64_t mtime = 0;
};

// The entry at `path` itself, links not followed; the system error on failure.
Result<EntryInfo> entry_info(const std::filesystem::path& path);

// The names in a folder, "." and ".." left out, in the system's order.
// Opening the folder fails with the system error; so does a failure while
// reading it.
Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder);

// A folder's names, each with its entry's own attributes as entry_info
// gives them (or the system error for that entry), read relative to the
// open folder instead of through the whole path once a name.
struct FolderEntry {
    std::string name;
    Result<EntryInfo> info;
};
Result<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& folder);

}  // namespace vantoro::engine::platform
