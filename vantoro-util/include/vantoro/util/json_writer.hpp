#pragma once
// Writing JSON with the keys in the order the caller gives them.
//
// Strings are written with the short escapes (\" \\ \b \t \n \f \r), other
// control characters as \u00xx with lower-case digits, and everything else,
// non-ASCII included, as UTF-8; an invalid UTF-8 sequence is written as U+FFFD
// so the output always reads back. An f64 is written in the shortest form that
// reads back to the same value (with ".0" when it would otherwise look like an
// integer); a non-finite f64 is written as null.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/util/json_value.hpp"

namespace vantoro::json {

enum class Style : uint8_t {
    Compact,  // no spaces, no line breaks
    Pretty,   // one entry per line, two spaces per level, "key": value
};

void append_string(std::string& out, std::string_view s);  // quoted and escaped
void append_f64(std::string& out, double d);

class Writer {
  public:
    explicit Writer(Style style = Style::Compact) : style_(style) {}

    Writer& begin_object() { return open('{'); }
    Writer& end_object() { return close('}'); }
    Writer& begin_array() { return open('['); }
    Writer& end_array() { return close(']'); }
    // The key of the next value inside an object.
    Writer& key(std::string_view k);

    Writer& null();
    Writer& put(bool b);
    Writer& put(std::string_view s);
    Writer& put(const std::string& s) { return put(std::string_view(s)); }
    Writer& put(const char* s) { return put(std::string_view(s)); }
    Writer& put(double d);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& put(T n) {
        if constexpr (std::signed_integral<T>)
            return put_i64(n);
        else
            return put_u64(n);
    }
    template <typename T>
    Writer& put(const std::optional<T>& v) {
        return v ? put(*v) : null();
    }
    template <typename A, typename B>
    Writer& put(const std::pair<A, B>& p) {
        begin_array();
        put(p.first);
        put(p.second);
        return end_array();
    }
    template <typename T>
    Writer& put(const std::vector<T>& list) {
        begin_array();
        for (const auto& item : list) put(item);
        return end_array();
    }
    Writer& put(const Value& v);

    // key(k) then put(v).
    template <typename T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return put(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    Writer& put_i64(int64_t n);
    Writer& put_u64(uint64_t n);
    Writer& open(char c);
    Writer& close(char c);
    void before_value();
    void newline_indent(size_t depth);

    Style style_;
    std::string out_;
    std::vector<size_t> counts_;  // entries written so far in each open container
    bool after_key_ = false;
};

// The whole value tree, members in their stored order.
std::string to_text(const Value& v, Style style = Style::Compact);

}  // namespace vantoro::json
