/*
 * Fixes the JSON text of session messages and of the hello body, both as written and as read.
 * Messages go through two readers: msg_from_json reports an unknown message name as an error,
 * while decode_msg can answer with no message instead. The strict and tolerant helpers turn either
 * result into text, so one table can compare messages and errors alike. Error wording is matched
 * exactly, so changing a message, a field or its default means changing the expected strings too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/proto/features.hpp"
#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/msg.hpp"

using namespace vantoro;
using namespace vantoro::proto;

// Messages are built with designated initialisers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Compared character for character, so the names, their order and the backquotes all matter.
const std::string kUnknownTail =
    ", expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, `close`, `error`, "
    "`pace`, `wait`, `until`, `checking`";

// What an offer looks like when its optional entries were left out and it is written back. Note
// that resume defaults to true, so a missing entry does not mean false.
const char* kOfferDefaults =
    R"({"t":"offer","file_id":0,"name":"file","size":null,"block":1424,"synthetic":false,)"
    R"("mode":null,"mtime":null,"resume":true,"tree":false,"index_len":0})";

std::string strict(std::string_view text) {
    auto r = msg_from_json(text);
    return r ? msg_to_json(*r) : r.error().to_string();
}

// The result has two layers: the outer one holds an error, the inner one is empty when the text
// was well formed but named an unknown message. That second case becomes "none".
std::string tolerant(std::string_view text) {
    auto r = decode_msg(text);
    if (!r) return r.error().to_string();
    return *r ? msg_to_json(**r) : "none";
}

}  // namespace

TEST(Msg, EveryVariantRoundTrips) {
    // The values sit at the edges of their types: the largest u32 and u64, a negative time, and a
    // name mixing UTF-8 with a quote, a backslash, a newline and a control byte. 0.1 + 0.2 differs
    // from 0.3 in its last digits, so it comes back equal only if doubles are written with full
    // precision. The bare messages cover the defaults.
    const std::vector<Msg> messages = {
        msg::Offer{.file_id = 4294967295,
                   .name = "d\xC3\xA9j\xC3\xA0 \"vu\"\\\n\x01.bin",
                   .size = 18446744073709551615u,
                   .block = 1424,
                   .synthetic = true,
                   .mode = 0644,
                   .mtime = -1700000000123456789,
                   .resume = false,
                   .tree = true,
                   .index_len = 77},
        msg::Offer{.name = "", .block = 1},
        msg::Accept{
            .file_id = 3, .max_data = 1 << 20, .have = {{0, 0}, {5, 18446744073709551615u}}},
        msg::Accept{},
        msg::Reject{.reason = "disk full"},
        msg::Eof{.blocks = 12, .bytes = 12 * 1424},
        msg::Hash{.bytes = 5, .blake3 = std::string(64, 'a')},
        msg::Done{.bytes = 7,
                  .blake3 = std::string(64, 'f'),
                  .committed = true,
                  .rcvbuf_drops = 3,
                  .cpu_s = 0.1 + 0.2,
                  .stalls = 2,
                  .stall_ms = 1e-300},
        msg::Done{},
        msg::Close{.ok = false, .reason = "hash mismatch", .verified = true},
        msg::Close{.ok = true},
        msg::Error{.msg = "receiver: no space"},
        msg::Pace{.bps = 125000000},
        msg::Wait{.reason = "disk", .ahead = 4294967295},
        msg::Until{.file_id = 1, .block = 1ull << 40},
        msg::Checking{.done = 1},
    };
    for (const auto& m : messages) {
        std::string text = msg_to_json(m);
        auto back = msg_from_json(text);
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back, m) << text;
        auto tolerant_back = decode_msg(text);
        ASSERT_TRUE(tolerant_back && *tolerant_back) << text;
        EXPECT_EQ(**tolerant_back, m);
        // The first offer's name contains a real newline, so this holds only if it is escaped.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // tag is the first entry written.
        EXPECT_EQ(text.rfind("{\"t\":\"" + std::string(msg_name(m)) + "\"", 0), 0u) << text;
    }
}

TEST(Msg, WrittenForms) {
    EXPECT_EQ(msg_to_json(msg::Accept{.file_id = 0, .max_data = 1048576, .have = {{0, 4096}}}),
              R"({"t":"accept","file_id":0,"max_data":1048576,"have":[[0,4096]]})");
    EXPECT_EQ(
        msg_to_json(msg::Offer{.name = "file", .size = 1000, .block = 1424}),
        R"({"t":"offer","file_id":0,"name":"file","size":1000,"block":1424,"synthetic":false,)"
        R"("mode":null,"mtime":null,"resume":true,"tree":false,"index_len":0})");
    // Empty lists and unset optional values are written out, not left off.
    EXPECT_EQ(msg_to_json(msg::Accept{.file_id = 1, .max_data = 2}),
              R"({"t":"accept","file_id":1,"max_data":2,"have":[]})");
    EXPECT_EQ(msg_to_json(msg::Close{.ok = true}),
              R"({"t":"close","ok":true,"reason":null,"verified":false})");
    // A whole number in a floating field keeps its decimal point, so 2 becomes 2.0.
    EXPECT_EQ(msg_to_json(msg::Done{.bytes = 1, .cpu_s = 2}),
              R"({"t":"done","bytes":1,"blake3":null,"committed":false,"rcvbuf_drops":0,)"
              R"("cpu_s":2.0,"stalls":0,"stall_ms":0.0})");
    EXPECT_EQ(msg_to_json(msg::Error{.msg = std::string("a\tb\x1f\x7f", 5)}),
              "{\"t\":\"error\",\"msg\":\"a\\tb\\u001f\x7f\"}");
}

// Reading is checked by writing the message back, so a row shows both what was accepted and which
// defaults were filled in. Unknown keys are skipped whatever they hold, but a repeated key is
// refused even when both values agree.
TEST(Msg, ReadingRules) {
    struct Case {
        std::string text;
        std::string strict;    // the message written back, or the error
        std::string tolerant;  // "=" when as strict, "none" for no message
    };
    // The array form lists the tag and then the fields in their written order. This is the
    // shortest offer that reads, left open so that rows can close it or add elements.
    const std::string offer_head = R"(["offer",0,"file",null,1424,false)";
    // Lengths in the errors leave out the tag, so ["offer",0,"file"] has length 2. The array form
    // is stricter about optional fields: ["done",7] fails although the object form may omit
    // blake3, and a null in that place is enough. Integer fields refuse 1.0, but floating fields
    // take 2. The tolerant reader gives "none" for an unknown name only if the rest is in order:
    // extra array elements, a repeated tag or trailing text still give the error. Columns count
    // from 1, so the brace after "tru" is column 21.
    const Case cases[] = {
        // Entry order, unknown keys, repeated keys.
        {R"({"t":"checking","done":5})", R"({"t":"checking","done":5})", "="},
        {R"({"done":5,"t":"checking"})", R"({"t":"checking","done":5})", "="},
        {R"({"t":"checking","done":5,"bytes":[1,{"t":2}]})", R"({"t":"checking","done":5})", "="},
        {R"({"t":"checking","done":5,"done":6})", "duplicate field `done`", "="},
        {R"({"t":"eof","t":"eof","blocks":1,"bytes":2})", "duplicate field `t`", "="},
        // Defaults and optional fields.
        {R"({"t":"done","bytes":7})",
         R"({"t":"done","bytes":7,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":0.0,)"
         R"("stalls":0,"stall_ms":0.0})",
         "="},
        {R"({"t":"done","bytes":7,"cpu_s":null})", "invalid type: null, expected f64", "="},
        {R"({"t":"done","bytes":1,"cpu_s":2})",
         R"({"t":"done","bytes":1,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":2.0,)"
         R"("stalls":0,"stall_ms":0.0})",
         "="},
        {R"({"t":"offer","file_id":0,"name":"file","block":1424,"synthetic":false})",
         kOfferDefaults, "="},
        {R"({"t":"offer","file_id":0,"name":"file","synthetic":false})", "missing field `block`",
         "="},
        {R"({"t":"close","ok":true})", R"({"t":"close","ok":true,"reason":null,"verified":false})",
         "="},
        {R"({"t":"offer","file_id":0,"name":"file","block":1,"synthetic":false,"resume":null})",
         "invalid type: null, expected a boolean", "="},
        // The array form.
        {offer_head + "]", kOfferDefaults, "="},
        {R"(["offer",0,"file"])",
         "invalid length 2, expected struct variant Msg::Offer with 10 elements", "="},
        {offer_head + ",null,null,true,false,0,9]",
         "invalid length 11, expected 10 elements in sequence", "="},
        {R"(["done",7])", "invalid length 1, expected struct variant Msg::Done with 7 elements",
         "="},
        {R"(["done",7,null])",
         R"({"t":"done","bytes":7,"blake3":null,"committed":false,"rcvbuf_drops":0,"cpu_s":0.0,)"
         R"("stalls":0,"stall_ms":0.0})",
         "="},
        {R"(["close",false])",
         "invalid length 1, expected struct variant Msg::Close with 3 elements", "="},
        {R"(["pace",1,2])", "invalid length 2, expected 1 element in sequence", "="},
        {R"(["reject"])", "invalid length 0, expected struct variant Msg::Reject with 1 element",
         "="},
        {R"([])", "missing field `t`", "="},
        {R"({})", "missing field `t`", "="},
        // Value ranges and types.
        {R"({"t":"until","file_id":4294967296,"block":1})",
         "invalid value: integer too large, expected u32", "="},
        {R"({"t":"until","file_id":1,"block":18446744073709551615})",
         R"({"t":"until","file_id":1,"block":18446744073709551615})", "="},
        {R"({"t":"pace","bps":1.0})", "invalid type: float, expected u64", "="},
        {R"({"t":"wait","reason":"x","ahead":-1})", "invalid value: negative integer, expected u32",
         "="},
        {R"({"t":"offer","file_id":0,"name":"f","block":1,"synthetic":false,"mtime":-9223372036854775809})",
         "invalid value: integer too small, expected i64", "="},
        {R"({"t":"accept","file_id":1,"max_data":2,"have":[[0,1,2]]})",
         "invalid length 3, expected 2 elements in sequence", "="},
        {R"({"t":"accept","file_id":1,"max_data":2,"have":[[1]]})",
         "invalid length 1, expected a tuple of size 2", "="},
        {R"({"t":"accept","file_id":1,"max_data":2,"have":[1]})",
         "invalid type: integer, expected a tuple of size 2", "="},
        {R"({"t":"offer","file_id":"file"})", "invalid type: string, expected u32", "="},
        {R"(5)", "invalid type: integer, expected internally tagged enum Msg", "="},
        {R"("offer")", "invalid type: string, expected internally tagged enum Msg", "="},
        {R"({"t":5})", "invalid type: integer, expected variant identifier", "="},
        {R"([null])", "invalid type: null, expected variant identifier", "="},
        // Variant names.
        {R"({"t":"Offer","file_id":0})", "unknown variant `Offer`" + kUnknownTail, "none"},
        {R"({"t":"hello","extra":[1,{"a":null}]})", "unknown variant `hello`" + kUnknownTail,
         "none"},
        {R"(["hello"])", "unknown variant `hello`" + kUnknownTail, "none"},
        {R"(["hello",1])", "unknown variant `hello`" + kUnknownTail, "="},
        {R"({"t":"hello"} x)", "unknown variant `hello`" + kUnknownTail, "="},
        {R"({"t":"hello","t":"hello"})", "unknown variant `hello`" + kUnknownTail, "="},
        {R"({"t":"hello","x":tru})", "invalid literal at line 1 column 21", "="},
        // What may follow.
        {"{\"t\":\"pace\",\"bps\":1} \t\r\n", R"({"t":"pace","bps":1})", "="},
        {R"({"t":"pace","bps":1}{"t":"pace","bps":1})", "trailing characters", "="},
        {R"({"t":"pace","bps":})", "unexpected token at line 1 column 19", "="},
        {"", "unexpected end of input at line 1 column 1", "="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strict(c.text), c.strict) << c.text;
        // "=" stands for the strict column, so a row spells out a tolerant result just where the
        // two readers differ.
        EXPECT_EQ(tolerant(c.text), c.tolerant == "=" ? c.strict : c.tolerant) << c.text;
    }
}

TEST(HelloBody, ReadsBothFormsWithDefaults) {
    // The fields are set to values other than their defaults, apart from error, so a field lost in
    // writing or reading would break the equality.
    HelloBody full{.lanes = 4,
                   .ids = {1, 4294967295},
                   .client = "vantoro-desktop/2.16.0 (linux; x86_64)",
                   .want = {"a"},
                   .max = 1 << 30,
                   .pull = true,
                   .to = "x",
                   .error = std::nullopt,
                   .put = true,
                   .feat = {"pace", "until", "checkprog"}};
    EXPECT_EQ(hello_body_from_json(hello_body_to_json(full)).value(), full);
    // An empty body still writes its ten entries, with null for unset values.
    EXPECT_EQ(hello_body_to_json(HelloBody{}),
              R"({"lanes":null,"ids":[],"client":null,"want":[],"max":0,"pull":false,"to":null,)"
              R"("error":null,"put":false,"feat":[]})");

    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // The array form has no tag here, so [] is a valid body and an array may stop early, with
    // defaults for the rest; an eleventh element is refused. A field that may be missing is not
    // thereby allowed to be null, as max and ids show. Unknown keys are skipped, so a body with
    // entries from another peer still reads.
    const Case cases[] = {
        {"{}", nullptr},
        {R"({"lanes":2,"future":{"a":[1]},"feat":["until"]})", nullptr},
        {R"([])", nullptr},
        {R"([2,[7],null,[],5])", nullptr},
        {R"([null,[],null,[],0,false,null,"busy",false,["pace"]])", nullptr},
        {R"([null,[],null,[],0,false,null,null,false,[],1])",
         "invalid length 11, expected 10 elements in sequence"},
        {R"({"max":null})", "invalid type: null, expected u64"},
        {R"({"ids":null})", "invalid type: null, expected a sequence"},
        {R"({"ids":[-1]})", "invalid value: negative integer, expected u32"},
        {R"({"feat":["a"],"feat":[]})", "duplicate field `feat`"},
        {R"("hello")", "invalid type: string, expected struct HelloBody"},
        {R"({} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = hello_body_from_json(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        } else {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
        }
    }
    // The elements map by position to lanes, ids, client, want and max, so 5 lands in max, and
    // pull, the first one left out, falls back to false.
    auto partial = hello_body_from_json(R"([2,[7],null,[],5])").value();
    EXPECT_EQ(partial.lanes, 2u);
    EXPECT_EQ(partial.ids, std::vector<uint32_t>{7});
    EXPECT_EQ(partial.max, 5u);
    EXPECT_FALSE(partial.pull);
    // A refusal can carry the error entry alone.
    auto refused = hello_body_from_json(R"({"error":"too many lanes"})").value();
    EXPECT_EQ(refused.error, "too many lanes");
}

TEST(HelloBody, FeatureWords) {
    // Both the spelling and the order of the feature words are pinned.
    ASSERT_EQ(std::size(kOurFeatures), 3u);
    EXPECT_EQ(kOurFeatures[0], "pace");
    EXPECT_EQ(kOurFeatures[1], "until");
    EXPECT_EQ(kOurFeatures[2], "checkprog");
    // Words are matched with their case, so "Until" does not switch on until, and a word that
    // fails to match does not stop the next one from being found.
    auto body = hello_body_from_json(R"({"feat":["Until","checkprog"]})").value();
    EXPECT_FALSE(has_feature(body.feat, kFeatureUntil));
    EXPECT_TRUE(has_feature(body.feat, kFeatureCheckProgress));
}
