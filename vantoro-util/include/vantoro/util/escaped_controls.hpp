#pragma once
// Text from elsewhere (a server, a file name, a peer's message) written so
// that it stays on its line and reads unambiguously.

#include <string>
#include <string_view>

namespace vantoro {

// The text with each ASCII control character and DEL written out as "\n",
// "\r", "\t" or "\u{xx}", everything else as it is, so it stays on its line.
std::string escaped_controls(std::string_view text);

// The debug form of a text: in double quotes, with '"' and '\' escaped by a
// backslash, NUL as "\0", the other controls as escaped_controls writes them.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace vantoro
