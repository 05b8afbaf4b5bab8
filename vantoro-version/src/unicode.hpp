#pragma once
// The few Unicode rules the version texts need beyond the shared UTF-8
// reader and white-space trim: control characters, and where white space
// first appears. A byte that does not start a well-formed sequence reads as
// U+FFFD, which is neither white space nor a control character, so rules
// that look for those ignore it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantoro::version::detail {

// U+0000..U+001F and U+007F..U+009F.
bool is_control(uint32_t cp);

// Position of the first white-space character, or npos.
size_t find_white_space(std::string_view text);

}  // namespace vantoro::version::detail
