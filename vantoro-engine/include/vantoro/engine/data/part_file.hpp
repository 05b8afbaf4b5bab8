#pragma once
// Part files and side files. A file is received into a part file beside its
// destination (".<name>.vantoro-part") and renamed into place at the end;
// small records about it live in side files named by the part path with an
// ending appended (".resume", ".seed"). A part file or side file is only ever
// a regular file of its own: a link at one of these paths is never written or
// read through, and neither is a file with another name linked to it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// "." + the destination's file name + ".vantoro-part" in the destination's
// folder ("." when it has none); "bad file name {}" when it has no name.
Result<std::filesystem::path> part_file_path(const std::filesystem::path& destination);

// Removes whatever is at the path (a link itself, never its target) and
// creates a new, empty regular file there without following links.
Result<platform::File> create_part_file(const std::filesystem::path& path);

// Opens an existing file for reading and writing without following a link:
// "refusing a reparse point as a part file" for a link.
Result<platform::File> open_existing_no_follow(const std::filesystem::path& path);

struct OpenedPart {
    platform::File file;
    bool kept = false;  // an existing part file was reopened with its content
};

// With keep, reopens an existing part file that is a regular file with one
// name; anything else at the path is replaced by a fresh, empty part file.
Result<OpenedPart> open_part_file(const std::filesystem::path& path, bool keep);

// The whole content of a side file; "refusing to read a linked or foreign
// part file" for anything but a regular file with one name.
Result<std::vector<uint8_t>> read_side_file(const std::filesystem::path& path);

// The names `write_file_atomically(path, ...)` uses beside `path` while it
// writes ("<name>.tmp"), or removes after it (also ".<name>.tmp", which an
// earlier version wrote through).
std::vector<std::filesystem::path> atomic_write_side_paths(const std::filesystem::path& path);

// Replaces the file as a whole through "<name>.tmp" beside it, flushed to disk before
// the rename and its folder after it, so the path holds either the old or the
// complete new content (platform::replace_file).
Result<void> write_file_atomically(const std::filesystem::path& path,
                                   std::span<const uint8_t> bytes);

}  // namespace vantoro::engine
