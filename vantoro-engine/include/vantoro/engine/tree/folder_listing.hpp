#pragma once
// Local listings of the files below a folder, for the window process (the
// files of a job's folder, the leftovers of an unfinished download).

#include <filesystem>
#include <string>
#include <vector>

namespace vantoro::engine {

// Appends the path of every file below `folder`, "/"-joined and relative to
// it (after `prefix` and "/" when the prefix is not empty), in the system's
// order, depth first. Best effort: whatever cannot be read adds nothing;
// links are left out with everything below them, special files with a
// "vantoro: skip" line on standard error. `out` is never cleared.
void list_folder_recursive(const std::filesystem::path& folder, const std::string& prefix,
                           std::vector<std::string>& out);

// Sorts names in ascending byte order.
void sort_names(std::vector<std::string>& names);

}  // namespace vantoro::engine
