#pragma once
// The few Unicode rules the version texts need: white space and control
// characters, read from UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantoro::version::detail {

// The code point at `pos` and its length in bytes. A byte that does not start
// a well-formed sequence reads as itself with length 1 (it is neither white
// space nor a control character, so rules that look for those ignore it).
struct CodePoint {
    uint32_t value;
    size_t length;
};
CodePoint code_point_at(std::string_view text, size_t pos);

// Unicode's White_Space property.
bool is_white_space(uint32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(uint32_t cp);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Position of the first white-space character, or npos.
size_t find_white_space(std::string_view text);

}  // namespace vantoro::version::detail
