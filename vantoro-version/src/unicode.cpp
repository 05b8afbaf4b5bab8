/*
 * Classifies control characters by range and scans UTF-8 text one decoded character at a time,
 * returning byte positions rather than character counts.
 */
#include "unicode.hpp"

#include "vantoro/util/utf8.hpp"

namespace vantoro::version::detail {

bool is_control(uint32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

size_t find_white_space(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        auto cp = decode_utf8(text, pos);
        if (is_white_space(cp.value)) return pos;
        pos += cp.length;
    }
    return std::string_view::npos;
}

}  // namespace vantoro::version::detail
