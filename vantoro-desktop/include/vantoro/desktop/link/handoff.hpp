#pragma once
// The receive-portal hand-off: the link with which a portal's web page passes
// somebody's drop box to the program. It is "vantoro://" (optional, lower case
// exactly, with any number of "ticket/" after it) and the URL-safe base64,
// without padding, of a small JSON envelope, optionally followed by slashes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro::desktop {

// What the opener keeps of a hand-off.
struct Handoff {
    std::string host_text;  // the server's host, possibly with ":" and a port
    uint16_t web_port = 0;  // the HTTPS port; 0 means 443
    std::string code;       // the drop box's one-time redeem code
};

// The hand-off `text` carries, or none when it is anything else (which then
// goes the ticket way). The envelope is an array of exactly eight values
// [v, h, w, q, p, i, s, d] or an object with those keys in any order (other
// keys skipped, a key twice refused, only "w" may be missing); it is a
// hand-off only for v 3, d "receive", h of ASCII letters, digits and - . : [ ]
// and q of 1 to 128 ASCII letters, digits, _ and -. Pure.
std::optional<Handoff> read_handoff(std::string_view text);

}  // namespace vantoro::desktop
