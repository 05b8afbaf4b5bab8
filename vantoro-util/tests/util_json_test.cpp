/*
 * Checks the JSON parser, the typed readers on top of its tree, the record reader that fills a
 * struct, and the writers. Most tests are tables of input and expected text, where the expected
 * text is either the value written back or the exact error message. Parser and writers are also
 * checked against each other: written text is parsed again and must give the same value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vantoro/util/json.hpp"

using namespace vantoro;
using namespace vantoro::json;

namespace {

// A successful parse becomes the marker "(parsed)", so input that was wrongly accepted shows up as
// a plain text mismatch in the tables.
std::string error_of(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("(parsed)") : r.error().to_string();
}

}  // namespace

TEST(Json, ParsesAndWritesBackInOrder) {
    // input, compact text written back from the tree
    const std::pair<const char*, const char*> cases[] = {
        {R"( {"b":1, "a":2} )", R"({"b":1,"a":2})"},
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // a repeated key is kept, not merged
        {R"([1,-2,3.5,1e2,true,false,null,"x"])", R"([1,-2,3.5,100.0,true,false,null,"x"])"},
        {"-0", "0"},
        {"\t\r\n[]\n", "[]"},
        {R"("\u00e9\ud83d\ude00\/")", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
        {R"("\b\f\n\r\t\u0001\u001f\"\\")", R"("\b\f\n\r\t\u0001\u001f\"\\")"},
        {R"({"k":{"n":[[],{}]}})", R"({"k":{"n":[[],{}]}})"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (auto [in, out] : cases) {
        auto v = parse(in);
        ASSERT_TRUE(v) << in << ": " << v.error().to_string();
        EXPECT_EQ(to_text(*v), out) << in;
    }
}

TEST(Json, KeepsIntegersApartFromFloats) {
    // The spelling decides first: a fraction or exponent makes a Float even when the value is
    // whole, as in 1e0. Otherwise the range decides: 18446744073709551615 is the largest 64-bit
    // unsigned value, and one more turns into BigInt instead of losing digits. Minus zero counts
    // as unsigned.
    const std::pair<const char*, Kind> cases[] = {
        {"0", Kind::UInt},
        {"-0", Kind::UInt},
        {"-1", Kind::Int},
        {"18446744073709551615", Kind::UInt},
        {"18446744073709551616", Kind::BigInt},
        {"-9223372036854775809", Kind::BigInt},
        {"1.0", Kind::Float},
        {"1e0", Kind::Float},
        {"1E5", Kind::Float},
    };
    for (auto [in, kind] : cases) {
        auto v = parse(in);
        ASSERT_TRUE(v) << in;
        EXPECT_EQ(v->kind(), kind) << in;
    }
}

TEST(Json, RefusesBadInputInItsOwnWords) {
    // Columns count from 1. Input that ends too early is reported one past its last byte, so the
    // six bytes of {"a":1 give column 7, while an unexpected byte is reported at its own column.
    // An out-of-range number is the exception: 1e400 points at its last digit, column 5. Trailing
    // characters carry no position. The inputs are std::string with explicit lengths where they
    // hold a NUL, which would cut a C string short.
    const std::pair<std::string, const char*> cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"   ", "unexpected end of input at line 1 column 4"},
        {"{\"a\":1", "unexpected end of input at line 1 column 7"},
        {"{} x", "trailing characters"},
        {"{}{}", "trailing characters"},
        {"1 2", "trailing characters"},
        {"[1,]", "unexpected token at line 1 column 4"},
        {"{\"a\" 1}", "unexpected token at line 1 column 6"},
        {"[1,\n tru]", "invalid literal at line 2 column 5"},
        {"\"abc", "unterminated string at line 1 column 5"},
        {"\"a\nb\"", "unescaped control character in string at line 1 column 3"},
        {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
        {R"("\ud800")", "invalid unicode escape in string at line 1 column 8"},
        {R"("\x")", "invalid escape in string at line 1 column 3"},
        {"01", "trailing characters"},
        {"-", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\":1} // note", "trailing characters"},
        {"NaN", "invalid literal at line 1 column 1"},
        // A NUL byte ends nothing: after a value it is trailing junk, inside one
        // it is an unexpected byte, inside a string an unescaped control character.
        {std::string("{}\0junk", 7), "trailing characters"},
        {std::string("[1\0]", 4), "unexpected token at line 1 column 3"},
        {std::string("\0", 1), "unexpected token at line 1 column 1"},
        {std::string("\"a\0\"", 4), "unescaped control character in string at line 1 column 3"},
    };
    // "01" shows how the rules meet: the number ends after the 0, so the 1 counts as trailing
    // characters and not as a bad number.
    for (const auto& [in, want] : cases) EXPECT_EQ(error_of(in), want) << in;
}

TEST(Json, NeverQuotesTheInputInAnError) {
    const std::string secret = "s3cr3t-t1ck3t";
    // The secret is placed inside an unterminated string, as a stray word in an array, as an
    // object's value and as the whole text, so different error paths are reached.
    for (std::string text : {"\"" + secret, "[\"" + secret + "\" " + secret + "]",
                             "{\"" + secret + "\":" + secret + "}", secret}) {
        auto r = parse(text);
        ASSERT_FALSE(r) << text;
        // Searching for just the first four characters also catches a message that quotes a
        // shortened piece.
        EXPECT_EQ(r.error().to_string().find("s3cr"), std::string::npos) << r.error().to_string();
    }
    // The typed readers follow the same rule and name the value's type, not its content.
    auto t = read_u64(Value::string(secret));
    EXPECT_EQ(t.error().to_string(), "invalid type: string, expected u64");
}

TEST(Json, LimitsNesting) {
    // Gives balanced brackets, so depth is the only thing that can be wrong with the text.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    EXPECT_EQ(error_of(nested(kMaxDepth + 1)), "nested deeper than 128 levels");
    std::string objects;
    // The loop runs to kMaxDepth inclusive and so opens one object more than the limit allows.
    // Objects and arrays share that limit.
    for (size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    EXPECT_EQ(error_of(objects), "nested deeper than 128 levels");
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(parse(std::string(1 << 20, '[')));
}

TEST(Json, TypedReads) {
    struct Case {
        const char* text;
        const char* as;
        const char* want;  // the value read back as text, or the error
    };
    // Each integer reader is tried at its edges: 4294967295 is the last u32, and one more is "too
    // large". A type that does not match is "invalid type", a number outside the range "invalid
    // value". Whole floats such as 1.0 are not taken as integers, but integers are taken as f64. A
    // short pair and a long one have different messages.
    const Case cases[] = {
        {"4294967295", "u32", "4294967295"},
        {"4294967296", "u32", "invalid value: integer too large, expected u32"},
        {"-1", "u32", "invalid value: negative integer, expected u32"},
        {"1.0", "u32", "invalid type: float, expected u32"},
        {"\"1\"", "u32", "invalid type: string, expected u32"},
        {"18446744073709551615", "u64", "18446744073709551615"},
        {"18446744073709551616", "u64", "invalid value: integer too large, expected u64"},
        {"-99999999999999999999", "u64", "invalid value: negative integer, expected u64"},
        {"null", "u64", "invalid type: null, expected u64"},
        {"-9223372036854775808", "i64", "-9223372036854775808"},
        {"9223372036854775807", "i64", "9223372036854775807"},
        {"9223372036854775808", "i64", "invalid value: integer too large, expected i64"},
        {"-9223372036854775809", "i64", "invalid value: integer too small, expected i64"},
        {"true", "i64", "invalid type: boolean, expected i64"},
        {"2", "f64", "2"},
        {"-2.5e-3", "f64", "-0.0025"},
        {"null", "f64", "invalid type: null, expected f64"},
        {"[]", "bool", "invalid type: array, expected a boolean"},
        {"{}", "string", "invalid type: object, expected a string"},
        {"[1,2]", "pair", "1,2"},
        {"[1]", "pair", "invalid length 1, expected a tuple of size 2"},
        {"[1,2,3]", "pair", "invalid length 3, expected 2 elements in sequence"},
        {"[1,-2]", "pair", "invalid value: negative integer, expected u64"},
        {"7", "pair", "invalid type: integer, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        std::string as = c.as;
        // Turns the result of any reader into one string, so a single table can hold values and
        // errors of every type. The branch is picked at compile time because the pair and string
        // cases would not compile with std::to_string.
        auto show = [](auto r) -> std::string {
            if (!r) return r.error().to_string();
            using T = std::decay_t<decltype(*r)>;
            if constexpr (std::is_same_v<T, std::pair<uint64_t, uint64_t>>) {
                return std::to_string(r->first) + "," + std::to_string(r->second);
            } else if constexpr (std::is_same_v<T, double>) {
                std::string s;
                append_f64(s, *r);
                // append_f64 writes 2 as "2.0"; the ending is cut so the table can say "2". A
                // value such as -0.0025 is left alone.
                return s.ends_with(".0") ? s.substr(0, s.size() - 2) : s;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return *r;
            } else {
                return std::to_string(*r);
            }
        };
        // Only the reader that the name selects is run. Any unlisted name falls through to the
        // pair reader, so a typing error in the table would be read as a pair.
        std::string got = as == "u32"      ? show(read_u32(*v))
                          : as == "u64"    ? show(read_u64(*v))
                          : as == "i64"    ? show(read_i64(*v))
                          : as == "f64"    ? show(read_f64(*v))
                          : as == "bool"   ? show(read_bool(*v))
                          : as == "string" ? show(read_string(*v))
                                           : show(read_u64_pair(*v));
        EXPECT_EQ(got, c.want) << c.text << " as " << c.as;
    }
}

namespace {

// The initial values matter: a field registered as defaulted keeps them when the input leaves it
// out, which is why keep reads as true for {"id":1}.
struct Sample {
    uint32_t id = 0;
    std::optional<std::string> label;
    std::optional<int64_t> stamp;
    bool keep = true;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

Result<Sample> read_sample(std::string_view text) {
    // The callback's error wins over junk after the document: {"id":-1} x reports the negative
    // integer, and only a good record followed by x reports trailing characters.
    return read_document(text, [](const Value& v) -> Result<Sample> {
        Sample s;
        Record r("struct Sample");
        // The order of registration is also the order of the array form, so moving a line changes
        // which element fills which field. In that form the optional label must still be present,
        // if only as null, while defaulted fields may be left off the end: [3,"y"] is read and [3]
        // is refused.
        r.required("id", s.id)
            .optional("label", s.label)
            .defaulted("stamp", s.stamp)
            .defaulted("keep", s.keep)
            .defaulted("ranges", s.ranges);
        // The record writes into s during this call, so s must be returned only after it has
        // succeeded.
        VT_TRY(r.read(v));
        return s;
    });
}

// Puts every field on one line, with "-" for an absent optional: [3,null,7,false,[[1,2],[3,4]]]
// becomes "3 - 7 drop 1:2 3:4".
std::string describe(const Result<Sample>& r) {
    if (!r) return r.error().to_string();
    std::string out = std::to_string(r->id) + " " + r->label.value_or("-") + " " +
                      (r->stamp ? std::to_string(*r->stamp) : "-") + " " +
                      (r->keep ? "keep" : "drop");
    for (auto [a, b] : r->ranges) out += " " + std::to_string(a) + ":" + std::to_string(b);
    return out;
}

}  // namespace

TEST(Json, RecordRules) {
    // Members are handled in input order, so a wrong type in the first "id" is reported before the
    // second "id" counts as a duplicate. Unknown names are skipped and may repeat. Null is fine
    // for the optional stamp but not for keep, which has a default yet is a plain boolean.
    const std::pair<const char*, const char*> cases[] = {
        // object form
        {R"({"id":1})", "1 - - keep"},
        {R"({"keep":false,"id":2,"label":"x","stamp":-5,"ranges":[[0,4]]})", "2 x -5 drop 0:4"},
        {R"({"id":1,"label":null,"stamp":null})", "1 - - keep"},
        {R"({"id":1,"other":[1,{"id":"x"}]})", "1 - - keep"},
        {R"({"label":"x"})", "missing field `id`"},
        {R"({"id":1,"id":2})", "duplicate field `id`"},
        {R"({"id":"x","id":2})", "invalid type: string, expected u32"},
        {R"({"other":1,"other":2,"id":3})", "3 - - keep"},
        {R"({"id":1,"keep":null})", "invalid type: null, expected a boolean"},
        {R"({"id":1,"ranges":{}})", "invalid type: object, expected a sequence"},
        {R"({"id":1,"ranges":[[1]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"id":1}  )"
         "\n",
         "1 - - keep"},
        {R"({"id":1} x)", "trailing characters"},
        {R"({"id":-1} x)", "invalid value: negative integer, expected u32"},
        // array form
        {R"([3,"y"])", "3 y - keep"},
        {R"([3,null,7,false,[[1,2],[3,4]]])", "3 - 7 drop 1:2 3:4"},
        {R"([3])", "invalid length 1, expected struct Sample with 5 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
        {R"([3,null,7,false,[],0])", "invalid length 6, expected 5 elements in sequence"},
        // neither
        {R"("x")", "invalid type: string, expected struct Sample"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(describe(read_sample(in)), want) << in;
}

TEST(Json, WritesStringsAndNumbers) {
    // Control characters below 0x20 are escaped, but 0x7f is passed through. Bytes that are not
    // valid UTF-8 are replaced by U+FFFD (EF BF BD), so the result stays valid text.
    const std::pair<std::string, const char*> strings[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad\xFF!\xC3", "\"bad\xEF\xBF\xBD!\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
        {"/", R"("/")"},
    };
    for (const auto& [in, want] : strings) {
        std::string out;
        append_string(out, in);
        EXPECT_EQ(out, want);
        // Must hold for the broken inputs too, since the parser refuses invalid UTF-8.
        EXPECT_TRUE(parse(out)) << out;
    }

    // Whole numbers get ".0" so that they read back as floats and not as integers. JSON has no NaN
    // or infinity, so those become null.
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0.0"},        {2.0, "2.0"},    {-1.5, "-1.5"},
        {0.1, "0.1"},        {1e16, "1e+16"}, {-1.5e-300, "-1.5e-300"},
        {5e-324, "5e-324"},  {NAN, "null"},   {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    for (auto [d, want] : numbers) {
        std::string out;
        append_f64(out, d);
        EXPECT_EQ(out, want);
        // The null written for the other values holds no number to compare.
        if (std::isfinite(d)) {
            EXPECT_EQ(parse(out)->as_double(), d) << out;
        }
    }
    // Values that need many digits or lie at the ends of the range, compared exactly: 0.1 + 0.2
    // must not come back as 0.3.
    for (double d : {0.1 + 0.2, 1.0 / 3, 123456.789e10, std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::denorm_min()}) {
        std::string out;
        append_f64(out, d);
        EXPECT_EQ(parse(out)->as_double(), d) << out;
    }
}

TEST(Json, WritersKeepTheGivenOrder) {
    // One function drives both styles, so the two outputs can differ only in layout. The keys are
    // deliberately unsorted, an empty optional must appear as null, and key("o") must be followed
    // by exactly one value, here an empty object.
    auto build = [](Writer& w) {
        w.begin_object()
            .field("z", uint32_t{1})
            .field("a", std::optional<std::string>())
            .field("m", std::vector<std::pair<uint64_t, uint64_t>>{{0, 4096}, {8192, 9000}})
            .field("e", std::vector<uint64_t>{})
            .key("o")
            .begin_object()
            .end_object()
            .field("n", int64_t{-3})
            .field("f", 2.5)
            .field("b", true)
            .end_object();
    };
    Writer compact;
    build(compact);
    EXPECT_EQ(
        compact.text(),
        R"({"z":1,"a":null,"m":[[0,4096],[8192,9000]],"e":[],"o":{},"n":-3,"f":2.5,"b":true})");

    Writer pretty(Style::Pretty);
    build(pretty);
    // Empty arrays and objects stay on one line even in the pretty style.
    EXPECT_EQ(pretty.text(), R"({
  "z": 1,
  "a": null,
  "m": [
    [
      0,
      4096
    ],
    [
      8192,
      9000
    ]
  ],
  "e": [],
  "o": {},
  "n": -3,
  "f": 2.5,
  "b": true
})");
    // Both read back to the same tree.
    EXPECT_EQ(to_text(parse(pretty.text()).value()), compact.text());
}
