/*
 * Works on the text of a path alone and never consults the disk, so links and missing folders make
 * no difference to the parts, parents and printable forms it returns.
 */
#include "vantoro/engine/data/path_names.hpp"

#include <cstdint>

#include "vantoro/util/utf8.hpp"

namespace vantoro::engine {

std::optional<std::string> last_normal_component(const std::filesystem::path& path) {
    std::string s = path.native();
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        // A trailing "/." stands for the folder before it, so "a/b/." gives "b". The loop goes
        // round again because the cut can expose further slashes, as in "a/b//.".
        if (s.size() >= 2 && s.ends_with("/.")) {
            s.resize(s.size() - 2);
            continue;
        }
        break;
    }
    size_t slash = s.rfind('/');
    std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    std::string s = path.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return s.substr(0, slash);
}

std::string lossy_text(std::string_view s) {
    return lossy_utf8(s);
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_text(path.native());
}

}  // namespace vantoro::engine
