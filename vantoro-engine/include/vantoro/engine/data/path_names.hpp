#pragma once
// Names taken from paths, and paths shown as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro::engine {

// The last component of a path when it is a normal name: trailing
// separators and "." components are ignored; a root, "..", "." or an empty
// path has none.
std::optional<std::string> last_normal_component(const std::filesystem::path& path);

// The folder a path lies in, trailing separators ignored: "/" for a path
// right below the root, "." when the path has no folder part.
std::filesystem::path parent_or_current(const std::filesystem::path& path);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// A path shown as text (lossy).
std::string path_text(const std::filesystem::path& path);

}  // namespace vantoro::engine
