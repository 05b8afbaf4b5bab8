#pragma once
// Absolute URLs read by the rules browsers use (the WHATWG URL Standard,
// without a base URL), and written back in their normal form. Links handed
// over by the system arrive as such URLs; what the opener sees is always the
// normal form, so a scheme in capitals reaches it in lower case.
//
// Limits of this parser: host names of the special schemes (http, https, ws,
// wss, ftp, file) must be ASCII after percent-decoding, and none of their
// labels may begin with "xn--"; such URLs are refused rather than converted.
// Hosts of other schemes, where a hand-off's base64 text sits, are kept byte
// for byte (control characters and bytes above 0x7E percent-encoded).

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::desktop {

struct AbsoluteUrl {
    std::string scheme;  // lower case, without ":"
    std::string href;    // the whole URL in its normal form
};

// The URL `text` is, or none when it is not an absolute URL (or not valid
// UTF-8). Pure.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

}  // namespace vantoro::desktop
