#pragma once
// The file a folder send handed to a job of its own, as it was checked: it
// lies below `beneath` with no link on the way, and is the file with this
// device and inode. The job's worker opens it the same way and refuses any
// other file, so a folder swapped for a link in between changes nothing.

#include <cstdint>
#include <filesystem>

namespace vantoro::desktop {

struct PinnedFile {
    std::filesystem::path beneath;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const PinnedFile&) const = default;
};

}  // namespace vantoro::desktop
