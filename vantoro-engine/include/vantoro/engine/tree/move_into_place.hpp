#pragma once
// Moving finished files and trees to where they belong. A file already at
// the target is replaced by a rename over it, never deleted first; across
// file systems the file is copied to a temporary beside the target, flushed,
// and renamed over it, so the target holds the old or the whole new content
// at every moment.

#include <filesystem>
#include <optional>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Moves the file `source` to `target`; "cannot move {} to {}" with the cause
// when neither a rename nor the copy works. After a copy the source is
// deleted; a failure of that delete is the result.
Result<void> move_file_into_place(const std::filesystem::path& source,
                                  const std::filesystem::path& target);

// Moves everything in the folder `source` into `target` (made when
// missing), merging with what is there: same names are replaced, others
// kept. The part folder's own side names are left at its top level. With
// `held`, a file whose target already exists goes to `held` at the same
// relative path instead. The first failure ends the move; what moved stays.
Result<void> move_tree_into_place(const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::optional<std::filesystem::path>& held = {});

}  // namespace vantoro::engine
