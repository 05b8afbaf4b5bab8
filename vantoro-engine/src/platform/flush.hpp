#pragma once
// Flushing what a path names to disk, for the records that claim it is there:
// a folder, so the names made, renamed or removed in it last, and a file's
// data. Each opens the path afresh and goes through the file handle's fault
// seam; a failure is the system error.

#include <filesystem>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

// A folder as the caller names it, following a link to it (the settings
// folder may be reached through one); the empty path is the current folder.
Result<void> sync_folder(const std::filesystem::path& folder);

// As sync_folder, but a link at the path itself is refused, as everything
// inside a part folder is.
Result<void> sync_folder_no_follow(const std::filesystem::path& folder);

// An existing file's data (not its metadata), refusing a link at the path.
Result<void> sync_file_data_no_follow(const std::filesystem::path& path);

}  // namespace vantoro::engine::platform
