#pragma once
// Reading records (objects with known fields) out of a parsed JSON value.
//
// Every record reader of the program follows the same rules:
// - The object form: entries in any order, keys the record does not have are
//   ignored, a known key given twice is "duplicate field `{}`", a required key
//   that is absent is "missing field `{}`", other absent keys take defaults.
// - The array form: the fields by position in declaration order. Running out
//   of elements before a required field (or an optional field without a
//   default) is "invalid length {}, expected {} with N elements"; more elements
//   than fields is "invalid length {}, expected N elements in sequence".
// - A value of the wrong JSON type is "invalid type: {}, expected {}" and an
//   integer out of range "invalid value: {}, expected {}". The found value is
//   described by its type only: the input may hold a ticket or a secret.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/util/error.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::json {

// The error texts of record reading.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "1 element in sequence", "N elements in sequence".
std::string elements_in_sequence(size_t count);

// Typed conversions of one value. Integer targets take JSON integers only.
Result<uint8_t> read_u8(const Value& v);
Result<uint16_t> read_u16(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
Result<int64_t> read_i64(const Value& v);
Result<double> read_f64(const Value& v);  // any JSON number
Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
// An array of exactly two u64 values.
Result<std::pair<uint64_t, uint64_t>> read_u64_pair(const Value& v);

// Decode<T>::read converts a value to T. Record types of other modules may
// add their own specialisations to nest inside records and lists.
template <typename T>
struct Decode;

template <>
struct Decode<uint8_t> {
    static Result<uint8_t> read(const Value& v) { return read_u8(v); }
};
template <>
struct Decode<uint16_t> {
    static Result<uint16_t> read(const Value& v) { return read_u16(v); }
};
template <>
struct Decode<uint32_t> {
    static Result<uint32_t> read(const Value& v) { return read_u32(v); }
};
template <>
struct Decode<uint64_t> {
    static Result<uint64_t> read(const Value& v) { return read_u64(v); }
};
template <>
struct Decode<int64_t> {
    static Result<int64_t> read(const Value& v) { return read_i64(v); }
};
template <>
struct Decode<double> {
    static Result<double> read(const Value& v) { return read_f64(v); }
};
template <>
struct Decode<bool> {
    static Result<bool> read(const Value& v) { return read_bool(v); }
};
template <>
struct Decode<std::string> {
    static Result<std::string> read(const Value& v) { return read_string(v); }
};
template <>
struct Decode<std::pair<uint64_t, uint64_t>> {
    static Result<std::pair<uint64_t, uint64_t>> read(const Value& v) { return read_u64_pair(v); }
};
// Null is no value; anything else must be a T.
template <typename T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>();
        auto r = Decode<T>::read(v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }
};
template <typename T>
struct Decode<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            auto r = Decode<T>::read(item);
            if (!r) return std::unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

enum class Presence : uint8_t {
    Required,   // absent: "missing field" / "invalid length"
    Optional,   // absent from an object: no value; in the array form it must be given (null)
    Defaulted,  // absent in either form: the target keeps the default it was given
};

// The fields of one record, bound to their targets, in declaration order.
// Field names must outlive the Record (string literals, as a rule).
//
//   Plan p;  // defaults set
//   json::Record r("struct Plan");
//   r.required("v", p.v).defaulted("reuse", p.reuse);
//   VT_TRY(r.read(value));
class Record {
  public:
    using Reader = std::function<Result<void>(const Value&)>;

    // `name` describes the record in errors ("struct Plan").
    explicit Record(std::string name) : name_(std::move(name)) {}

    template <typename T>
    Record& required(std::string_view key, T& out) {
        return field(key, Presence::Required, bind(out));
    }
    template <typename T>
    Record& optional(std::string_view key, std::optional<T>& out) {
        return field(key, Presence::Optional, bind(out));
    }
    template <typename T>
    Record& defaulted(std::string_view key, T& out) {
        return field(key, Presence::Defaulted, bind(out));
    }
    Record& field(std::string_view key, Presence presence, Reader read) {
        fields_.push_back(Field{key, presence, std::move(read)});
        return *this;
    }

    // An object or an array; another value is "invalid type: {}, expected <name>".
    Result<void> read(const Value& v) const;
    Result<void> read_object(std::span<const Member> members) const;
    Result<void> read_array(std::span<const Value> elements) const;

    size_t size() const { return fields_.size(); }
    // "<name> with N elements", the expectation when an array runs short.
    std::string length_text() const;

  private:
    struct Field {
        std::string_view key;
        Presence presence;
        Reader read;
    };

    template <typename T>
    static Reader bind(T& out) {
        return [&out](const Value& v) -> Result<void> {
            auto r = Decode<T>::read(v);
            if (!r) return std::unexpected(std::move(r).error());
            out = std::move(*r);
            return {};
        };
    }

    std::string name_;
    std::vector<Field> fields_;
};

// Parses `text` and hands the value to `read`; its error comes first, and only
// then is text after the value refused with "trailing characters".
template <typename F>
auto read_document(std::string_view text, F&& read)
    -> decltype(read(std::declval<const Value&>())) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    auto out = read(static_cast<const Value&>(doc->root));
    if (out && doc->trailing) return std::unexpected(Error("trailing characters"));
    return out;
}

}  // namespace vantoro::json
