#pragma once
// The packed stream of a tree: its index, then the bytes of every non-empty
// file in index order, with nothing between them. Any byte range of it is
// read from the index in memory and from the files a SendList names, each
// opened below its root without following links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/tree/send_list.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// One thread's open file of a SendList; a thread holds at most one.
struct FileSlot {
    bool valid = false;
    size_t file = 0;  // position in SendList::files
    std::optional<platform::File> handle;
    uint64_t opened_size = 0;  // the open file's size when it was opened
    // The root the open file lies below, kept for the next file of that root.
    std::optional<platform::BelowFolder> folder;
    std::filesystem::path folder_path;
    // The folder below that root the last file lay in (its relative path),
    // kept for the next file of the same folder.
    std::optional<platform::BelowFolder> parent;
    std::string parent_path;
};

// The slot's handle of `root`, opened when the slot holds another or none.
Result<const platform::BelowFolder*> folder_in_slot(const std::filesystem::path& root,
                                                    FileSlot& slot);

// Opens root/relative into the slot (for writing: made when missing, never
// truncated), closing what the slot held. A link on the way or at the end
// is "refusing a reparse point as a part file"; a failed open leaves the
// slot's file as it was and forgets its folders, so the next open looks
// them up again.
Result<void> open_file_in_slot(const std::filesystem::path& root,
                               const std::filesystem::path& relative, bool write, FileSlot& slot);

// The file of SendList::files that holds payload byte `r`; none past the end.
std::optional<size_t> file_at_payload(const SendList& list, uint64_t r);

// Fills `out` with packed bytes from `position`: "past packed end" beyond
// the stream, "short read" when a file is shorter than its index says.
Result<void> read_packed_at(const SendList& list, FileSlot& slot, std::span<uint8_t> out,
                            uint64_t position);

}  // namespace vantoro::engine
