#include "vantoro/receive/path_match.hpp"

#include <string>
#include <vector>

namespace vantoro::receive {

namespace {

// A piece of a server path that may be joined onto a local path: a name, never
// empty, "." or "..", and without a NUL, so the result stays inside the chosen
// item.
bool safe_piece(std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    return piece.find('\0') == std::string_view::npos;
}

// The last component of a chosen path, trailing separators ignored.
std::string last_name(const std::filesystem::path& chosen) {
    std::string text = chosen.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text).filename().string();
}

}  // namespace

std::optional<std::filesystem::path> path_matches_list(
    std::span<const std::filesystem::path> chosen, std::string_view server_path) {
    size_t slash = server_path.find('/');
    std::string_view head = server_path.substr(0, slash);

    std::vector<std::string_view> rest;
    if (slash != std::string_view::npos && slash + 1 < server_path.size()) {
        std::string_view remainder = server_path.substr(slash + 1);
        size_t start = 0;
        while (true) {
            size_t next = remainder.find('/', start);
            std::string_view piece = remainder.substr(
                start, next == std::string_view::npos ? std::string_view::npos : next - start);
            if (!safe_piece(piece)) return std::nullopt;
            rest.push_back(piece);
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
    }

    for (const auto& path : chosen) {
        std::string name = last_name(path);
        if (name.empty() || name == "/" || name != head) continue;
        std::filesystem::path out = path;
        for (auto piece : rest) out /= std::filesystem::path(std::string(piece));
        return out;
    }
    return std::nullopt;
}

}  // namespace vantoro::receive
