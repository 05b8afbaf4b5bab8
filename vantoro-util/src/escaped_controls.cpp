/*
 * Rewrites ASCII control characters as visible escapes and leaves other bytes, UTF-8 sequences
 * included, as they are. The quoting functions also wrap the text in double quotes and put a
 * backslash before quotes and backslashes.
 */
#include "vantoro/util/escaped_controls.hpp"

#include <cstdio>

namespace vantoro {
namespace {

bool is_control(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

void append_control(std::string& out, unsigned char b) {
    if (b == '\n') {
        out += "\\n";
    } else if (b == '\r') {
        out += "\\r";
    } else if (b == '\t') {
        out += "\\t";
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        out += buf;
    }
}

}  // namespace

std::string escaped_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (is_control(b))
            append_control(out, b);
        else
            out += c;
    }
    return out;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\0') {
            out += "\\0";
        } else if (is_control(b)) {
            append_control(out, b);
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

}  // namespace vantoro
