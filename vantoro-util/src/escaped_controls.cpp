#include "vantoro/util/escaped_controls.hpp"

#include <cstdio>

namespace vantoro {

std::string escaped_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", b);
            out += buf;
        }
    }
    return out;
}

}  // namespace vantoro
