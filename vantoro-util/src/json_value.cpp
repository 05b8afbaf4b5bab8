/*
 * Holds a JSON value as a kind tag and members that share storage, of which only the one matching
 * the tag is alive. Strings and vectors there must be constructed and destroyed by hand, so
 * copying, moving and destruction all go through build_from() and destroy(). The factories set a
 * member and its tag together. On a kind mismatch the const accessors return a shared empty
 * object, while the mutable ones replace the value.
 */
#include "vantoro/util/json_value.hpp"

#include <new>
#include <type_traits>
#include <utility>

namespace vantoro::json {

// Builds the other's value here, moved from an rvalue (which is left null)
// or copied from an lvalue; this value holds nothing.
template <typename Other>
void Value::build_from(Other&& other) noexcept(!std::is_lvalue_reference_v<Other>) {
    // Read before any member is moved out of the other.
    const Kind kind = other.kind_;
    switch (kind) {
        case Kind::Null:
            break;
        case Kind::Bool:
            bool_ = other.bool_;
            break;
        case Kind::Int:
            int_ = other.int_;
            break;
        case Kind::UInt:
            uint_ = other.uint_;
            break;
        case Kind::BigInt:
        case Kind::Float:
            double_ = other.double_;
            break;
        case Kind::String:
            // Placement new is needed because no string lives here yet. Forwarding keeps the
            // other's value category, so an rvalue's string is moved and an lvalue's is copied.
            new (&string_) std::string(std::forward<Other>(other).string_);
            break;
        case Kind::Array:
            new (&items_) std::vector<Value>(std::forward<Other>(other).items_);
            break;
        case Kind::Object:
            new (&members_) std::vector<Member>(std::forward<Other>(other).members_);
            break;
    }
    // Set last, so the tag never names a member whose construction threw.
    kind_ = kind;
    // Only a member was moved out of the other; destroy() ends it and leaves
    // the other null.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    if constexpr (!std::is_lvalue_reference_v<Other>) other.destroy();
}

Value::Value(const Value& other) {
    build_from(other);
}

Value::Value(Value&& other) noexcept {
    build_from(std::move(other));
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value fresh(other);  // a throwing copy leaves this value as it was
        // The copy is already complete, so this holds even when other is an element inside this
        // value and is destroyed here.
        destroy();
        build_from(std::move(fresh));
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    // Without this test, moving a value onto itself would leave it null.
    if (this != &other) {
        destroy();
        build_from(std::move(other));
    }
    return *this;
}

Value::~Value() {
    destroy();
}

// Ends the live member where it has a destructor to run. Resetting the kind makes a second call
// harmless and leaves the storage ready for build_from().
void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::String:
            string_.~basic_string();
            break;
        case Kind::Array:
            items_.~vector();
            break;
        case Kind::Object:
            members_.~vector();
            break;
        default:
            break;
    }
    kind_ = Kind::Null;
}

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}

Value Value::integer(int64_t i) {
    // Gives each number one kind, whichever factory is called: 5 becomes a UInt, and only numbers
    // below zero stay Int. Code that reads Int as negative relies on this.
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

Value Value::big_integer(double d) {
    Value v;
    // The double is stored as for Float; the kind alone records that the number was an integer,
    // whose exact digits may be lost.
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
    new (&v.string_) std::string(std::move(s));
    v.kind_ = Kind::String;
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
    new (&v.items_) std::vector<Value>(std::move(items));
    v.kind_ = Kind::Array;
    return v;
}

Value Value::object(std::vector<Member> members) {
    Value v;
    new (&v.members_) std::vector<Member>(std::move(members));
    v.kind_ = Kind::Object;
    return v;
}

namespace {
// Never destroyed: a thread may still read a value while the process exits.
const std::string& no_string() {
    static const auto* none = new std::string();
    return *none;
}
const std::vector<Value>& no_items() {
    static const auto* none = new std::vector<Value>();
    return *none;
}
const std::vector<Member>& no_members() {
    static const auto* none = new std::vector<Member>();
    return *none;
}
}  // namespace

const std::string& Value::as_string() const {
    return kind_ == Kind::String ? string_ : no_string();
}

std::string& Value::as_string() {
    // Another kind is discarded and replaced by an empty string, so even a plain read through a
    // non-const value can change it.
    if (kind_ != Kind::String) *this = string({});
    return string_;
}

const std::vector<Value>& Value::items() const {
    // Other kinds give an empty list, so callers can loop without checking the kind first.
    return kind_ == Kind::Array ? items_ : no_items();
}

std::vector<Value>& Value::items() {
    if (kind_ != Kind::Array) *this = array();
    return items_;
}

const std::vector<Member>& Value::members() const {
    return kind_ == Kind::Object ? members_ : no_members();
}

std::vector<Member>& Value::members() {
    // As with as_string(), the old contents are lost when the kind differs.
    if (kind_ != Kind::Object) *this = object();
    return members_;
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

double Value::as_double() const {
    switch (kind_) {
        case Kind::Int:
            return static_cast<double>(int_);
        case Kind::UInt:
            // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(uint_);
        case Kind::BigInt:
        case Kind::Float:
            return double_;
        default:
            // This looks the same as a real zero, so check the kind where that matters.
            return 0;
    }
}

const Value* Value::find(std::string_view key) const {
    // With repeated keys the first match wins, and a value that is not an object has no members to
    // search. The pointer refers into this value, so it must not be used after the member list
    // changes or the value ends.
    for (const auto& m : members())
        if (m.key == key) return &m.value;
    return nullptr;
}

}  // namespace vantoro::json
