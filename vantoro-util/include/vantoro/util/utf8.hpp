#pragma once
// Reading UTF-8 text one character at a time, strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantoro {

struct CodePoint {
    char32_t value = 0xFFFD;  // U+FFFD when the bytes are not a character
    size_t length = 1;        // bytes taken; 1 for a broken sequence
    bool valid = false;
};

// The character that starts at `pos` (< text.size()).
CodePoint decode_utf8(std::string_view text, size_t pos);

bool valid_utf8(std::string_view text);

// Appends the character's UTF-8 bytes (c at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The text with each broken sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// Appends the character that starts at `pos` (< text.size()), or U+FFFD for
// a broken sequence, and returns how many bytes it took.
size_t append_lossy_utf8(std::string& out, std::string_view text, size_t pos);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace vantoro
