#include "text_util.hpp"

#include <cstdint>

#include "vantoro/util/utf8.hpp"

namespace vantoro::tls::detail {

std::optional<std::string> utf16be_to_utf8(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint32_t unit =
            (uint32_t(static_cast<uint8_t>(s[i])) << 8) | static_cast<uint8_t>(s[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= s.size()) return std::nullopt;
            uint32_t low =
                (uint32_t(static_cast<uint8_t>(s[i + 2])) << 8) | static_cast<uint8_t>(s[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::string upper_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace vantoro::tls::detail
