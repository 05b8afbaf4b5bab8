#pragma once
// Trimming by the Unicode White_Space property over UTF-8 text. Texts pasted
// by people (tickets, host names, rates) often carry non-breaking or
// ideographic spaces that an ASCII-only trim would keep.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vantoro {

// The text without Unicode white space at either end. Bytes that are not
// valid UTF-8 are never treated as white space.
std::string_view trim_white_space(std::string_view text);

// The length in bytes of the white-space character at `pos` (< text.size()),
// or 0 when none starts there.
size_t white_space_at(std::string_view text, size_t pos);

// The pieces of the text between runs of white space, in order; none empty.
std::vector<std::string_view> white_space_words(std::string_view text);

}  // namespace vantoro
