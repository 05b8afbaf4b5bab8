/*
 * Reads typed values out of parsed JSON and words the errors for what does not fit. The read
 * functions check a value's kind and range before converting it. Record matches an object's keys,
 * or an array's positions, against its list of fields and hands each value to that field's reader,
 * stopping at the first error.
 */
#include <cstdint>
#include <limits>

#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

Error invalid_type(const Value& found, std::string_view expected) {
    return Error("invalid type: " + std::string(found.type_name()) + ", expected " +
                 std::string(expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
    return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_length(size_t length, std::string_view expected) {
    return Error("invalid length " + std::to_string(length) + ", expected " +
                 std::string(expected));
}

Error missing_field(std::string_view name) {
    return Error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(std::string_view name) {
    return Error("duplicate field `" + std::string(name) + "`");
}

// Says what was expected when an array is too long: a count of 2 gives "2 elements in sequence".
std::string elements_in_sequence(size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

namespace {

// What an integer that does not fit was, in words that do not quote it.
std::string_view out_of_range(const Value& v) {
    // Value::integer() stores non-negative numbers as UInt, so an Int is below zero. A BigInt can
    // lie on either side, and the sign of its double tells which.
    if (v.kind() == Kind::Int || (v.kind() == Kind::BigInt && v.as_double() < 0))
        return "negative integer";
    return "integer too large";
}

template <typename U>
Result<U> read_unsigned(const Value& v, std::string_view expected) {
    // The range is checked before the cast, which would otherwise wrap: 256 as uint8_t would
    // become 0. It fails instead with "invalid value: integer too large, expected u8", while a
    // string fails with "invalid type: string, expected u8".
    if (v.kind() == Kind::UInt && v.as_uint() <= std::numeric_limits<U>::max())
        return static_cast<U>(v.as_uint());
    if (v.is_integer()) return std::unexpected(invalid_value(out_of_range(v), expected));
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

Result<uint8_t> read_u8(const Value& v) {
    return read_unsigned<uint8_t>(v, "u8");
}

Result<uint16_t> read_u16(const Value& v) {
    return read_unsigned<uint16_t>(v, "u16");
}

Result<uint32_t> read_u32(const Value& v) {
    return read_unsigned<uint32_t>(v, "u32");
}

Result<uint64_t> read_u64(const Value& v) {
    return read_unsigned<uint64_t>(v, "u64");
}

Result<int64_t> read_i64(const Value& v) {
    switch (v.kind()) {
        case Kind::Int:
            return v.as_int();
        case Kind::UInt:
            // The limit is cast to unsigned so that both sides compare alike; 9223372036854775808
            // is the first value refused.
            if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return static_cast<int64_t>(v.as_uint());
            return std::unexpected(invalid_value("integer too large", "i64"));
        case Kind::BigInt:
            return std::unexpected(invalid_value(
                v.as_double() < 0 ? "integer too small" : "integer too large", "i64"));
        default:
            return std::unexpected(invalid_type(v, "i64"));
    }
}

Result<double> read_f64(const Value& v) {
    if (v.is_number()) return v.as_double();
    return std::unexpected(invalid_type(v, "f64"));
}

Result<bool> read_bool(const Value& v) {
    if (v.kind() == Kind::Bool) return v.as_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid_type(v, "a string"));
}

Result<std::pair<uint64_t, uint64_t>> read_u64_pair(const Value& v) {
    constexpr std::string_view kTuple = "a tuple of size 2";
    if (!v.is_array()) return std::unexpected(invalid_type(v, kTuple));
    const auto& items = v.items();
    // The two wrong lengths differ in what they say was expected: one item gives "a tuple of size
    // 2", three items give "2 elements in sequence".
    if (items.size() < 2) return std::unexpected(invalid_length(items.size(), kTuple));
    if (items.size() > 2)
        return std::unexpected(invalid_length(items.size(), elements_in_sequence(2)));
    auto first = VT_TRY(read_u64(items[0]));
    auto second = VT_TRY(read_u64(items[1]));
    return std::pair{first, second};
}

Result<void> Record::read(const Value& v) const {
    // A record may be written by key or by position; any other kind is a type error that carries
    // the record's name.
    if (v.is_object()) return read_object(v.members());
    if (v.is_array()) return read_array(v.items());
    return std::unexpected(invalid_type(v, name_));
}

Result<void> Record::read_object(std::span<const Member> members) const {
    // Entries are taken in the order written, so the first bad entry is the
    // one reported; a repeated key fails before its second value is looked at.
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : members) {
        // A key that matches no field falls through this loop and is ignored without an error.
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != m.key) continue;
            if (seen[i]) return std::unexpected(duplicate_field(m.key));
            seen[i] = true;
            VT_TRY(fields_[i].read(m.value));
            break;
        }
    }
    // Runs after all entries are read and goes in field order, so the first absent required field
    // is named. For other absent fields the reader is not called.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!seen[i] && fields_[i].presence == Presence::Required)
            return std::unexpected(missing_field(fields_[i].key));
    return {};
}

// Pairs elements with fields by position. Only Defaulted fields may be absent here, which is
// stricter than read_object(), where just the Required ones must be present.
Result<void> Record::read_array(std::span<const Value> elements) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i < elements.size()) {
            VT_TRY(fields_[i].read(elements[i]));
        } else if (fields_[i].presence != Presence::Defaulted) {
            return std::unexpected(invalid_length(elements.size(), length_text()));
        }
    }
    // Checked last, so a bad element among the expected ones is reported before a surplus. Three
    // elements for two fields give "invalid length 3, expected 2 elements in sequence".
    if (elements.size() > fields_.size())
        return std::unexpected(
            invalid_length(elements.size(), elements_in_sequence(fields_.size())));
    return {};
}

std::string Record::length_text() const {
    return name_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
}

}  // namespace vantoro::json
