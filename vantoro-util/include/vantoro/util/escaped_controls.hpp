#pragma once
// Text from elsewhere (a server, a file name) quoted in a message meant to be
// read one line at a time.

#include <string>
#include <string_view>

namespace vantoro {

// The text with each ASCII control character and DEL written out as "\n",
// "\r", "\t" or "\u{xx}", everything else as it is, so it stays on its line.
std::string escaped_controls(std::string_view text);

}  // namespace vantoro
