#pragma once
// What a download serves: a file as itself, a folder as one packed tree
// whose top level is the folder's entries (a set of files).

#include <filesystem>
#include <memory>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

Result<std::unique_ptr<engine::ItemSource>> open_served_item(const std::filesystem::path& path);

}  // namespace vantoro::testserver
