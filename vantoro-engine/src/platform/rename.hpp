#pragma once
// Renames and the copy that stands in for one across file systems. The
// rename goes through a seam so tests can make it fail as a move to another
// file system does.

#include <filesystem>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

class RenameOps {
  public:
    virtual ~RenameOps() = default;
    // What rename(2) returns (-1 with errno set on failure).
    virtual int rename(const char* from, const char* to);
};

RenameOps& rename_ops();
// Puts `ops` in force (nullptr: the system's own); returns what was before.
RenameOps* install_rename_ops(RenameOps* ops);

// Renames through the seam; the system error on failure.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file `from` into a new file `to` (which must not exist;
// a link there is never followed) and flushes it to disk. A failed copy
// removes what it made.
Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantoro::engine::platform
