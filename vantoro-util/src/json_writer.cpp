#include "vantoro/util/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace vantoro::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void append_f64(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::newline_indent(size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (style_ == Style::Pretty) newline_indent(counts_.size());
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::open(char c) {
    before_value();
    out_ += c;
    counts_.push_back(0);
    return *this;
}

Writer& Writer::close(char c) {
    size_t written = counts_.back();
    counts_.pop_back();
    if (style_ == Style::Pretty && written > 0) newline_indent(counts_.size());
    out_ += c;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::put(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::put(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::put(double d) {
    before_value();
    append_f64(out_, d);
    return *this;
}

Writer& Writer::put_i64(int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::put_u64(uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::put(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return null();
        case Kind::Bool:
            return put(v.as_bool());
        case Kind::Int:
            return put_i64(v.as_int());
        case Kind::UInt:
            return put_u64(v.as_uint());
        case Kind::BigInt:
        case Kind::Float:
            return put(v.as_double());
        case Kind::String:
            return put(std::string_view(v.as_string()));
        case Kind::Array:
            begin_array();
            for (const auto& item : v.items()) put(item);
            return end_array();
        case Kind::Object:
            begin_object();
            for (const auto& m : v.members()) {
                key(m.key);
                put(m.value);
            }
            return end_object();
    }
    return *this;
}

std::string to_text(const Value& v, Style style) {
    Writer w(style);
    w.put(v);
    return w.take();
}

}  // namespace vantoro::json
