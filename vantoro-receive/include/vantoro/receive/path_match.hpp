#pragma once
// Maps a path named by the server ("Photos/2024/a.jpg") back to the local
// file or folder the user chose.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vantoro::receive {

// The first chosen path whose last component equals the server path's first
// piece, with the further pieces appended. Nothing when no chosen path
// matches, and nothing when a further piece is empty, ".", ".." or holds a NUL,
// so a server path can never lead outside the chosen item.
std::optional<std::filesystem::path> path_matches_list(
    std::span<const std::filesystem::path> chosen, std::string_view server_path);

}  // namespace vantoro::receive
