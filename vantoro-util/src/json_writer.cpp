/*
 * Builds JSON text by appending to one string, in compact or pretty form. Each value or key first
 * passes through before_value, which writes the comma and line break it needs. That choice rests
 * on a stack with one count per open container and on a flag set between a key and its value. A
 * Value tree is written by recursion over the same calls, so both ways of writing share the layout
 * rules.
 */
#include "vantoro/util/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "vantoro/util/utf8.hpp"

namespace vantoro::json {

// Quotes and backslashes get a backslash, control bytes an escape, and bytes from 0x80 up are
// copied as whole UTF-8 characters or replaced when malformed, so the output stays valid UTF-8.
void append_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // The call returns how many input bytes it used, so the ++i at the end of the loop
            // must be skipped.
            i += append_lossy_utf8(out, s, i);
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
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The shortest text that reads back as the same double takes at most 24 characters, so
    // to_chars cannot run out of room.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out += text;
    // Keeps a whole number recognisable as a float: 5.0 comes out of to_chars as "5" and is
    // written "5.0", while "1e+22" already has its mark.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::newline_indent(size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    // The key has already written the separator and counted the member, so its value adds neither.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    // The count is tested before it is raised: the first item sees 0 and gets no comma, the second
    // sees 1 and gets one.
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
    // Needs an open container, since back() on an empty stack is undefined.
    size_t written = counts_.back();
    counts_.pop_back();
    // The pop comes first so that the bracket lines up with the outer level. An empty container
    // stays on one line, as "[]" or "{}".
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
