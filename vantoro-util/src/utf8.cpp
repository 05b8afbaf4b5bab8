/*
 * Decodes, checks and writes UTF-8. The checking and repairing functions walk the text through
 * decode_utf8 and step by the length it returns, so an invalid CodePoint must also carry a nonzero
 * length or those loops would not advance.
 */
#include "vantoro/util/utf8.hpp"

#include <cstdint>

namespace vantoro {

// Needs pos < s.size(). For E2 82 AC the lead gives 2, the next byte makes 0x82 and the last
// 0x20AC, with length 3.
CodePoint decode_utf8(std::string_view s, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    size_t extra = 0;
    char32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07;
    } else {
        // A continuation byte in lead position, or a byte from 0xF8 up.
        return {};
    }
    // The character needs extra + 1 bytes; pos is in range, so the subtraction cannot wrap.
    if (s.size() - pos <= extra) return {};
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t d = byte(pos + k);
        if ((d & 0xC0) != 0x80) return {};
        c = (c << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past the Unicode range and surrogates: C0 AF would decode to
    // 0x2F, below the 0x80 minimum for two bytes.
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    return {c, extra + 1, true};
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const CodePoint cp = decode_utf8(s, i);
        if (!cp.valid) return false;
        i += cp.length;
    }
    return true;
}

// Expects a valid code point and checks nothing. U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

size_t append_lossy_utf8(std::string& out, std::string_view s, size_t pos) {
    const CodePoint cp = decode_utf8(s, pos);
    if (cp.valid)
        out.append(s.substr(pos, cp.length));
    else
        out += "\xEF\xBF\xBD";
    return cp.length;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) i += append_lossy_utf8(out, s, i);
    return out;
}

}  // namespace vantoro
