#pragma once
// Paths inside a transferred tree. An index path names an entry relative to
// the tree: plain names joined by "/". Every name that arrives from the
// other side passes the same name rule before anything is made from it.

#include <filesystem>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// One name of an index path is acceptable: not empty, not "." or "..", and
// without "/", "\", ":" or NUL (so no root, drive, device or parent form,
// whatever system the tree lands on).
bool is_plain_index_name(std::string_view name);

// The relative path an index path stands for; "bad path in tree index: {}"
// when any of its "/"-separated names is not plain (an empty name included,
// so a leading, doubled or trailing "/" is refused).
Result<std::filesystem::path> check_index_path(std::string_view text);

// The index path of a relative path: its names as text (invalid UTF-8
// replaced) joined with "/".
std::string index_path(const std::filesystem::path& relative);

}  // namespace vantoro::engine
