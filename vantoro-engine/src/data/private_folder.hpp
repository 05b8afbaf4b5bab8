#pragma once
// Folders the engine keeps private working files in.

#include <filesystem>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Makes sure `path` is a plain folder: creates it (with its missing parents)
// when it is not there; an existing real folder passes; a file or a link at
// the path fails with "not a private folder". Other failures are the system
// error.
Result<void> check_private_folder(const std::filesystem::path& path);

}  // namespace vantoro::engine
