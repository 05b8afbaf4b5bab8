#include "unicode.hpp"

namespace vantoro::version::detail {

CodePoint code_point_at(std::string_view s, size_t pos) {
    auto b = static_cast<uint8_t>(s[pos]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else {
        return {0xFFFFFFFF, 1};
    }
    if (pos + len > s.size()) return {0xFFFFFFFF, 1};
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<uint8_t>(s[pos + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFFFFFF, 1};
    return {cp, len};
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_control(uint32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        auto cp = code_point_at(text, start);
        if (!is_white_space(cp.value)) break;
        start += cp.length;
    }
    size_t end = start;
    size_t last_kept = start;
    while (end < text.size()) {
        auto cp = code_point_at(text, end);
        end += cp.length;
        if (!is_white_space(cp.value)) last_kept = end;
    }
    return text.substr(start, last_kept - start);
}

size_t find_white_space(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        auto cp = code_point_at(text, pos);
        if (is_white_space(cp.value)) return pos;
        pos += cp.length;
    }
    return std::string_view::npos;
}

}  // namespace vantoro::version::detail
