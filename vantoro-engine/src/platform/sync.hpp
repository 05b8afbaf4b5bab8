#pragma once
// Flushing everything written to a file system, for records that claim data
// spread over many files is on disk.

#include <filesystem>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

// Flushes the data of every file on the file system that holds `path`.
Result<void> flush_file_system(const std::filesystem::path& path);

}  // namespace vantoro::engine::platform
