#pragma once
// Small text conversions for certificate names.

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::tls::detail {

// UTF-16 big-endian to UTF-8; nothing for an odd length or a broken surrogate.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes);

// Two upper-case hex digits per byte, no separator.
std::string upper_hex(std::string_view bytes);

}  // namespace vantoro::tls::detail
