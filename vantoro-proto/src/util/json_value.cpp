/*
 * Builds JSON values as a kind tag plus the storage field that matches it. The factories start
 * from a default Value and fill in one field, so as_double has to pick its source by kind_, while
 * find just searches the member list.
 */
#include "vantoro/util/json_value.hpp"

namespace vantoro::json {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::integer(int64_t i) {
    // Non-negative input becomes UInt, so 5 has one kind whether it arrives signed or unsigned,
    // and Int is left for negatives.
    if (i >= 0) return unsigned_integer(static_cast<uint64_t>(i));
    Value v;
    v.kind_ = Kind::Int;
    v.int_ = i;
    return v;
}

Value Value::unsigned_integer(uint64_t u) {
    Value v;
    v.kind_ = Kind::UInt;
    v.uint_ = u;
    return v;
}

// Held as a double, yet type_name still reports an integer.
Value Value::big_integer(double d) {
    Value v;
    v.kind_ = Kind::BigInt;
    v.double_ = d;
    return v;
}

Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.double_ = d;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    return v;
}

Value Value::array() {
    return array(std::vector<Value>());
}

Value Value::object() {
    return object(std::vector<Member>());
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

std::string_view Value::type_name() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Int:
        case Kind::UInt:
        case Kind::BigInt:
            return "integer";
        case Kind::Float:
            return "float";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

// Integers beyond 2^53 in magnitude may be rounded here.
double Value::as_double() const {
    switch (kind_) {
        case Kind::Int:
            return static_cast<double>(int_);
        case Kind::UInt:
            return static_cast<double>(uint_);
        default:
            return double_;
    }
}

// With repeated keys the first member wins. The pointer refers into this value's own member list
// and must not outlive it.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

}  // namespace vantoro::json
