/*
 * Converts between the slash-separated paths of a tree index and file system paths. Reading is
 * strict and refuses a path if one of its names is not plain, while writing drops empty and "."
 * parts.
 */
#include "vantoro/engine/tree/index_path.hpp"

#include "vantoro/engine/data/path_names.hpp"

namespace vantoro::engine {

bool is_plain_index_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 4 keeps the zero byte in the set; without it the literal would end
    // before it.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<std::filesystem::path> check_index_path(std::string_view text) {
    std::filesystem::path out;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        std::string_view name = text.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty name fails here too, which refuses "/a", "a//b", "a/" and the empty text.
        if (!is_plain_index_name(name)) return fail("bad path in tree index: " + lossy_text(text));
        out /= std::string(name);
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

std::string index_path(const std::filesystem::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (!out.empty()) out += '/';
        out += lossy_text(name);
    }
    return out;
}

}  // namespace vantoro::engine
