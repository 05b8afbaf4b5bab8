/*
 * Checks that transfer tickets are read from text and written back exactly. JSON written in the
 * tests goes through encode into parse_ticket, and the result is compared field by field, or its
 * error by message. In the other direction the output of ticket_to_text is undone by decode and
 * compared byte for byte, and the round-trip test joins both ways. The valid and the refused cases
 * share kBase, so an edit to it reaches several tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {
namespace {

// Takes the text as it is, without checking that it is JSON, so the refusal cases can wrap broken
// JSON and still get past the base64url step.
std::string encode(std::string_view json) {
    return base64url_encode(as_bytes(json));
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and so need a void
// function. Undecodable text records a failure and gives an empty string here.
std::string decode(std::string_view text) {
    auto bytes = base64url_decode(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Refusals cuts and replaces pieces of this by exact match, commas included, so its spacing and
// key order matter. It leaves out w, t, n, b, r, x, c and k, which ValidForms expects at their
// defaults.
const std::string kBase =
    R"({"v":1,"h":"srv.example:8443","p":7000,"i":[11,12],"s":"TOPSECRET","d":"download"})";

constexpr const char* kNotTicket = "this does not look like a transfer ticket";
constexpr const char* kNotReadable = "this transfer ticket is not readable";

TEST(ParseTicket, ValidForms) {
    const std::string t = encode(kBase);
    // Each text must give the same ticket as kBase. The third has the UTF-8 bytes of U+00A0 and
    // U+3000 around it, and the sixth shows that a second ticket/ after the scheme comes off too.
    const std::string texts[] = {
        t,
        " \t\r\n" + t + "\n ",
        "\xc2\xa0" + t + "\xe3\x80\x80",  // non-breaking and ideographic spaces
        "vantoro://" + t,
        "vantoro://ticket/" + t,
        "vantoro://ticket/ticket/" + t,
        "\n vantoro://ticket/" + t + " ",
        // Keys in any order, white space inside, other keys read over.
        encode(R"( { "d" : "download", "z": 1, "host": {"a": [1, {"b": null}]}, "s":"TOPSECRET",
                     "i":[11, 12], "p":7000, "h":"srv.example:8443", "v":1, "t": null } )"),
        // The array form: v h w p t i s d, the rest defaulted.
        encode(R"([1,"srv.example:8443",0,7000,null,[11,12],"TOPSECRET","download"])"),
    };
    for (const auto& text : texts) {
        auto r = parse_ticket(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
        EXPECT_EQ(r->v, 1);
        EXPECT_EQ(r->h, "srv.example:8443");
        EXPECT_EQ(r->w, 0);
        EXPECT_EQ(r->p, 7000);
        EXPECT_FALSE(r->t.has_value());
        EXPECT_EQ(r->i, (std::vector<uint32_t>{11, 12}));
        EXPECT_EQ(r->s, "TOPSECRET");
        EXPECT_EQ(r->d, "download");
        EXPECT_EQ(r->n, "");
        EXPECT_EQ(r->b, 0u);
        EXPECT_EQ(r->r, "");
        EXPECT_EQ(r->x, 0u);
        EXPECT_EQ(r->c, 0u);
        EXPECT_EQ(r->k, 0u);
    }
}

TEST(ParseTicket, EveryFieldAndTheFullArrayForm) {
    // Filled by position, in the same order as the array form below. The numbers 4294967295 and
    // 18446744073709551615 are the largest 32-bit and 64-bit unsigned values; the second would be
    // rounded if it passed through a double.
    const Ticket want{2,      "[2001:db8::5]:9443",
                      8443,   7000,
                      7001,   {1, 4294967295u},
                      "s",    "upload",
                      "a/b",  18446744073709551615u,
                      "root", 5,
                      6,      7};
    auto obj = parse_ticket(encode(
        R"({"v":2,"h":"[2001:db8::5]:9443","w":8443,"p":7000,"t":7001,"i":[1,4294967295],"s":"s",)"
        R"("d":"upload","n":"a/b","b":18446744073709551615,"r":"root","x":5,"c":6,"k":7})"));
    ASSERT_TRUE(obj.has_value()) << obj.error().to_string();
    EXPECT_EQ(*obj, want);
    auto arr = parse_ticket(
        encode(R"([2,"[2001:db8::5]:9443",8443,7000,7001,[1,4294967295],"s","upload","a/b",)"
               R"(18446744073709551615,"root",5,6,7])"));
    ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
    EXPECT_EQ(*arr, want);
}

TEST(ParseTicket, Refusals) {
    const std::string t = encode(kBase);
    // Changes one place in kBase. The first match is replaced, and from must occur in kBase:
    // otherwise find gives npos and replace throws std::out_of_range.
    auto with = [](std::string_view from, std::string_view to) {
        std::string json = kBase;
        json.replace(json.find(from), from.size(), to);
        return encode(json);
    };
    // Plus and slash belong to the standard base64 alphabet but not to the URL-safe one.
    // Overwriting one character keeps the length, so the character itself is what gets refused.
    std::string plus = t;
    plus[4] = '+';
    std::string slash = t;
    slash[4] = '/';
    struct Case {
        std::string text;
        std::string message;
    };
    // Several numbers sit just past a limit: 65536 is one over 16 bits, 4294967296 one over 32
    // bits. The array form is refused with seven elements and with fifteen. In the raw string \xff
    // stays as four characters, an escape JSON does not have. The last cases fix the order of
    // checks: with p 0, an empty i and a bad d, the lanes message wins; once i has an entry, the
    // port message does.
    const Case cases[] = {
        {"", kNotReadable},
        {" \n\t ", kNotReadable},
        {"vantoro://", kNotReadable},
        {"VANTORO://" + t, kNotTicket},
        {"vantoro:" + t, kNotTicket},
        {t + "/", kNotTicket},
        {t + "?x=1", kNotTicket},
        {t + "#top", kNotTicket},
        {t.substr(0, 10) + " " + t.substr(10), kNotTicket},
        {base64_encode(as_bytes(kBase + " ")), kNotTicket},  // padded standard base64
        {plus, kNotTicket},
        {slash, kNotTicket},
        // Missing required keys.
        {with(R"("v":1,)", ""), kNotReadable},
        {with(R"("p":7000,)", ""), kNotReadable},
        {with(R"("i":[11,12],)", ""), kNotReadable},
        {with(R"("s":"TOPSECRET",)", ""), kNotReadable},
        {with(R"(,"d":"download")", ""), kNotReadable},
        // Repeated keys, wrong types and ranges, nulls, trailing text.
        {with(R"("p":7000,)", R"("p":7000,"p":7001,)"), kNotReadable},
        {with(R"("p":7000)", R"("p":"7000")"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000.0)"), kNotReadable},
        {with(R"("p":7000)", R"("p":65536)"), kNotReadable},
        {with(R"("p":7000)", R"("p":-1)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"w":443.0)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"t":65536)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"t":"7001")"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"b":-1)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"b":18446744073709551616)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"h":null)"), kNotReadable},
        {with(R"("p":7000)", R"("p":7000,"n":null)"), kNotReadable},
        {with(R"("v":1)", R"("v":300)"), kNotReadable},
        {with(R"("v":1)", R"("v":null)"), kNotReadable},
        {with("[11,12]", "[11,4294967296]"), kNotReadable},
        {with("[11,12]", "[11,-12]"), kNotReadable},
        {with("[11,12]", "11"), kNotReadable},
        {encode(kBase + " x"), kNotReadable},
        {encode(kBase + "{}"), kNotReadable},
        {encode("\"ticket\""), kNotReadable},
        {encode(R"({"v":1,"h":"\xff","p":7000,"i":[1],"s":"s","d":"upload"})"), kNotReadable},
        {encode(R"([1,"srv",0,7000,null,[11,12],"TOPSECRET"])"), kNotReadable},  // seven
        {encode(R"([1,"srv",0,7000,null,[11],"s","upload","n",0,"r",0,0,0,0])"), kNotReadable},
        // The checks after reading, in their order.
        {with(R"("v":1)", R"("v":3)"),
         "this ticket is version 3, and this program understands up to version 2. Update "
         "vantoro."},
        {with(R"("v":1)", R"("v":0)"),
         "this ticket is version 0, and this program understands up to version 2. Update "
         "vantoro."},
        {with(R"("p":7000)", R"("p":0)"), "this transfer ticket names no port"},
        {encode(R"({"v":1,"p":0,"i":[],"s":"s","d":"sideways"})"),
         "this transfer ticket names no lanes"},
        {encode(R"({"v":1,"p":0,"i":[1],"s":"s","d":"sideways"})"),
         "this transfer ticket names no port"},
        {with("download", "Download"), "this transfer ticket does not say which way the file goes"},
        {with("download", ""), "this transfer ticket does not say which way the file goes"},
    };
    for (const auto& c : cases) {
        auto r = parse_ticket(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text << " -> " << r.error().to_string();
        // The reading failures carry their cause; none echoes the secret.
        if (c.message == kNotTicket || c.message == kNotReadable) {
            EXPECT_GE(r.error().links().size(), 2u) << c.text;
        }
        EXPECT_EQ(r.error().to_string().find("TOPSECRET"), std::string::npos) << c.text;
        // Only the version failure uses the word "version".
        EXPECT_EQ(r.error().to_string().find("version") != std::string::npos,
                  c.message.find("version") != std::string::npos)
            << r.error().to_string();
    }
}

// Keys come out in one fixed order. Here w is 443 and t, r, x, c and k are unset, and these six
// are left out, while h, i, n and b are written even when empty or zero.
TEST(TicketText, CanonicalBytes) {
    Ticket t;
    t.v = 1;
    t.w = 443;
    t.p = 7000;
    t.s = "s";
    t.d = "upload";
    EXPECT_EQ(decode(ticket_to_text(t)),
              R"({"v":1,"h":"","p":7000,"i":[],"s":"s","d":"upload","n":"","b":0})");

    const Ticket full{2,
                      "[::1]:8443",
                      8443,
                      7000,
                      7001,
                      {1, 4294967295u},
                      "a\"b\\c/\x7f",
                      "download",
                      "dir/\xc3\xbc\x01\n\t\b\f\r\x1f",
                      18446744073709551615u,
                      "root",
                      5,
                      6,
                      7};
    EXPECT_EQ(decode(ticket_to_text(full)),
              "{\"v\":2,\"h\":\"[::1]:8443\",\"w\":8443,\"p\":7000,\"t\":7001,\"i\":[1,4294967295],"
              "\"s\":\"a\\\"b\\\\c/\x7f\",\"d\":\"download\","
              "\"n\":\"dir/\xc3\xbc\\u0001\\n\\t\\b\\f\\r\\u001f\",\"b\":18446744073709551615,"
              "\"r\":\"root\",\"x\":5,\"c\":6,\"k\":7}");
    // URL-safe alphabet, never padded.
    const std::string text = ticket_to_text(full);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
}

TEST(TicketText, RoundTrip) {
    // The second text shows that t given as 0 stays apart from t left out. The third covers a
    // surrogate pair and a zero byte inside n, which a C string would cut short.
    const std::string jsons[] = {
        kBase,
        R"({"v":2,"h":"h","w":443,"p":1,"t":0,"i":[0],"s":"","d":"upload","r":"x","k":9})",
        R"({"v":1,"h":"h","w":8443,"p":65535,"i":[4294967295],"s":"\u00e9\ud83d\ude00","d":"upload",)"
        R"("n":"a\u0000b","b":1,"x":2,"c":3})",
    };
    for (const auto& json : jsons) {
        auto first = parse_ticket(encode(json));
        ASSERT_TRUE(first.has_value()) << json << ": " << first.error().to_string();
        const std::string text = ticket_to_text(*first);
        auto second = parse_ticket(text);
        ASSERT_TRUE(second.has_value()) << json;
        Ticket want = *first;
        // ticket_to_text leaves out 443, so the second parse gives 0; without this line the second
        // text, with w 443, would compare unequal.
        if (want.w == 443) want.w = 0;  // both mean the default HTTPS port
        EXPECT_EQ(*second, want) << json;
        EXPECT_EQ(ticket_to_text(*second), text) << json;  // canonical: a fixed point
    }
}

}  // namespace
}  // namespace vantoro::engine
