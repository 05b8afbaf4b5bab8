/*
 * Trims Unicode white space from both ends of UTF-8 text without copying, so the result points
 * into the caller's bytes. Each end is decoded one character at a time, and malformed bytes count
 * as text and stop the trimming.
 */
#include "vantoro/engine/util/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace vantoro::engine {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at `pos`, or 0.
size_t space_at(std::string_view s, size_t pos) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = b(pos);
    if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
    size_t len = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        c = lead & 0x0F;
    } else {
        return 0;  // every white-space character fits in three bytes
    }
    // A sequence cut off by the end of the text is no white space.
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(pos + i) & 0x3F);
    }
    return is_white_space(c) ? len : 0;
}

// Length of the white-space character that ends just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
    // Steps back over at most two continuation bytes to find the lead: for C2 A0 the second step
    // finds C2, which decodes to U+00A0.
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        const uint8_t lead = static_cast<uint8_t>(s[start]);
        if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
        // The character must end exactly at `end`; a space followed by a stray continuation byte
        // decodes to length 1, not 2, and is refused.
        return space_at(s.substr(0, end), start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = space_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vantoro::engine
