/*
 * Finds, trims and splits on white space in UTF-8 text, one whole character at a time. Malformed
 * bytes count as ordinary text, so they are neither trimmed nor treated as separators. The results
 * are views into the caller's text, which must outlive them.
 */
#include "vantoro/util/white_space.hpp"

#include <cstddef>
#include <cstdint>

#include "vantoro/util/utf8.hpp"

namespace vantoro {

size_t white_space_at(std::string_view s, size_t pos) {
    const CodePoint cp = decode_utf8(s, pos);
    return cp.valid && is_white_space(cp.value) ? cp.length : 0;
}

namespace {

// Length of the white-space character that ends just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        const uint8_t lead = static_cast<uint8_t>(s[start]);
        if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
        // The character found must end exactly at end. For a space followed by a stray 0x80, the
        // space is found at len 2 but is 1 byte long, so the answer is 0.
        return white_space_at(s.substr(0, end), start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    // Text that is all white space was used up by the first loop, so begin equals end here and the
    // result is empty.
    while (end > begin) {
        const size_t n = space_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> out;
    // start is the offset of the current word, or npos between words. In "ab  c" the first space
    // ends the word at 0 to 2, the second adds nothing, and c sets start to 4.
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        const CodePoint c = decode_utf8(text, i);
        if (c.valid && is_white_space(c.value)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += c.length;
    }
    // A word that runs to the end of the text has no separator to push it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace vantoro
