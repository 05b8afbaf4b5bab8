#include "vantoro/engine/data/path_names.hpp"

#include <cstdint>

namespace vantoro::engine {

std::optional<std::string> last_normal_component(const std::filesystem::path& path) {
    std::string s = path.native();
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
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
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        }
        bool ok = n > 0 && s.size() - i > n;
        for (size_t k = 1; ok && k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_text(path.native());
}

}  // namespace vantoro::engine
