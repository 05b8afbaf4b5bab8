#pragma once
// Readers of the narrow unsigned numbers the job list's records hold (lane
// counts, ports), by the record rules of json_record.hpp.

#include <cstdint>
#include <limits>

#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

template <typename U>
Result<U> read_narrow_unsigned(const Value& v, std::string_view expected) {
    auto wide = read_u64(v);
    if (!wide && v.is_integer())
        return std::unexpected(invalid_value(
            v.kind() == Kind::UInt || v.as_double() > 0 ? "integer too large" : "negative integer",
            expected));
    if (!wide) return std::unexpected(invalid_type(v, expected));
    if (*wide > std::numeric_limits<U>::max())
        return std::unexpected(invalid_value("integer too large", expected));
    return static_cast<U>(*wide);
}

template <>
struct Decode<uint8_t> {
    static Result<uint8_t> read(const Value& v) { return read_narrow_unsigned<uint8_t>(v, "u8"); }
};
template <>
struct Decode<uint16_t> {
    static Result<uint16_t> read(const Value& v) {
        return read_narrow_unsigned<uint16_t>(v, "u16");
    }
};

}  // namespace vantoro::json
