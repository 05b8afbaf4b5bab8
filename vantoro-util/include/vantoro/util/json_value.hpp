#pragma once
// A parsed JSON document as our own value tree. Unlike a map-based tree it
// keeps object entries in the order they were written and keeps a key that was
// given twice, so record readers can refuse the repetition; integers are kept
// apart from floats so readers can refuse a fraction where a count belongs.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::json {

// Nested containers deeper than this are refused while parsing.
inline constexpr size_t kMaxDepth = 128;

enum class Kind : uint8_t {
    Null,
    Bool,
    Int,     // a negative integer literal that fits i64 ("-0" reads as UInt 0)
    UInt,    // a non-negative integer literal that fits u64
    BigInt,  // an integer literal outside both ranges; its value is kept as a double
    Float,   // a literal with a fraction or an exponent
    String,
    Array,
    Object,
};

struct Member;

class Value {
  public:
    Value() noexcept {}  // null
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    static Value boolean(bool b);
    static Value integer(int64_t i);  // stored as UInt when not negative
    static Value unsigned_integer(uint64_t u);
    static Value big_integer(double d);
    static Value floating(double d);
    static Value string(std::string s);
    static Value array();  // empty
    static Value array(std::vector<Value> items);
    static Value object();  // empty
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_integer() const {
        return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::BigInt;
    }
    bool is_number() const { return is_integer() || kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // The JSON type as named in errors: "null", "boolean", "integer", "float",
    // "string", "array" or "object". Never the value itself.
    std::string_view type_name() const;

    // Accessors of one kind. On a value of another kind the reading ones give
    // false, 0 or an empty string or list; the changing ones (string, items,
    // members) first make the value an empty one of their kind.
    bool as_bool() const { return kind_ == Kind::Bool && bool_; }
    int64_t as_int() const { return kind_ == Kind::Int ? int_ : 0; }      // Kind::Int
    uint64_t as_uint() const { return kind_ == Kind::UInt ? uint_ : 0; }  // Kind::UInt
    double as_double() const;                                             // any number
    const std::string& as_string() const;
    std::string& as_string();
    const std::vector<Value>& items() const;
    std::vector<Value>& items();
    const std::vector<Member>& members() const;
    std::vector<Member>& members();

    // The first member with this key, or null when there is none.
    const Value* find(std::string_view key) const;

  private:
    void destroy() noexcept;
    template <typename Other>
    void build_from(Other&& other) noexcept(!std::is_lvalue_reference_v<Other>);

    // One of these is alive, as the kind says: a document's tree holds
    // hundreds of thousands of values, so each keeps only its own.
    Kind kind_ = Kind::Null;
    union {
        bool bool_;
        int64_t int_;
        uint64_t uint_;
        double double_;  // BigInt and Float
        std::string string_;
        std::vector<Value> items_;
        std::vector<Member> members_;
    };
};

struct Member {
    std::string key;
    Value value;
};

// A parsed value and whether anything but whitespace followed it. Record
// readers report their own errors first and "trailing characters" last.
struct Document {
    Value root;
    bool trailing = false;
};

// Parses one JSON value. Syntax errors, invalid UTF-8, numbers beyond the
// double range and nesting deeper than kMaxDepth fail with a message of ours
// that gives the line and column but never the input's text.
Result<Document> parse_document(std::string_view text);

// As parse_document; text after the value fails with "trailing characters".
Result<Value> parse(std::string_view text);

}  // namespace vantoro::json
