#pragma once
// What a download serves: a file as itself, a folder as one packed tree
// whose top level is the folder's entries (a set of files), or a file of
// packed bytes offered as a tree as they are, however bad its index, so a
// test can see what a receiver makes of a hostile one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

// The tree a served folder goes out as.
Result<engine::SendList> served_folder_list(const std::filesystem::path& folder);

// `raw_index_len`: the file at `path` holds a packed stream (index, then
// payload) and is offered as a tree whose index is its first so many bytes.
Result<std::unique_ptr<engine::ItemSource>> open_served_item(
    const std::filesystem::path& path, std::optional<uint64_t> raw_index_len = std::nullopt);

}  // namespace vantoro::testserver
