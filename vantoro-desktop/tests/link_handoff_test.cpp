/*
 * Checks which texts read_handoff accepts as a receive-portal hand-off. Envelopes are written as
 * JSON, encoded by b64 and passed in bare or as a link; a refusal shows as a result without a
 * value. One table varies the JSON inside a plain encoding, the other varies the text around a
 * known envelope, and the last test covers the size limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantoro/desktop/link/handoff.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::desktop {
namespace {

std::string b64(std::string_view json) {
    return base64url_encode(as_bytes(json));
}

constexpr std::string_view kArray =
    R"([3,"portal.example:8443",0,"Code_1-x",9000,[1,2],"s","receive"])";
constexpr std::string_view kObject =
    R"({"d":"receive","s":"","i":[],"p":0,"q":"Code_1-x","w":9443,"h":"portal.example","v":3})";

TEST(Handoff, BothFormsGiveHostPortAndCode) {
    auto a = read_handoff(b64(kArray));
    ASSERT_TRUE(a);
    // A port written inside the host stays in host_text unsplit; web_port reports the envelope's
    // separate number, here 0.
    EXPECT_EQ(a->host_text, "portal.example:8443");
    EXPECT_EQ(a->web_port, 0);
    EXPECT_EQ(a->code, "Code_1-x");

    auto o = read_handoff("vantoro://" + b64(kObject));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->host_text, "portal.example");
    EXPECT_EQ(o->web_port, 9443);
}

TEST(Handoff, EnvelopeTable) {
    struct Case {
        std::string json;
        bool handoff;
    };
    const std::string q128(128, 'a');
    // Some numbers would pass if they were narrowed before being checked: 259 becomes 3 in eight
    // bits, 65536 becomes 0 in sixteen, and 4294967296 becomes 0 in thirty-two.
    const Case cases[] = {
        // object form: other keys skipped, only "w" may be missing, no key twice
        {R"({"v":3,"h":"h","q":"c","p":1,"i":[1],"s":"x","d":"receive","comment":{"k":[1]}})",
         true},
        {R"({"v":3,"h":"h","w":5,"q":"c","p":1,"i":[1],"s":"x","d":"receive","w":5})", false},
        {R"({"v":3,"h":"h","q":"c","p":1,"i":[1],"d":"receive"})", false},
        // array form: exactly eight values
        {R"([3,"h","c",1,[1],"x","receive"])", false},
        {R"([3,"h",0,"c",1,[1],"x","receive",0])", false},
        {" \t\r\n[3,\"h\",0,\"c\",1,[1],\"x\",\"receive\"]\n ", true},
        {"\xEF\xBB\xBF[3,\"h\",0,\"c\",1,[1],\"x\",\"receive\"]", false},
        {R"([3,"h",0,"c",1,[1],"x","receive"]x)", false},
        // values out of range or of the wrong type
        {R"([1,"h",0,"c",1,[1],"x","receive"])", false},
        {R"([2,"h",0,"c",1,[1],"x","receive"])", false},
        {R"([259,"h",0,"c",1,[1],"x","receive"])", false},
        {R"([3,"h",65536,"c",1,[1],"x","receive"])", false},
        {R"([3,"h",0,"c",-1,[1],"x","receive"])", false},
        {R"([3,"h",0,"c",1,[4294967296],"x","receive"])", false},
        {R"([3,"h",0,"c",1,[1],7,"receive"])", false},
        {R"([3,"h",0,"c",1.5,[1],"x","receive"])", false},
        // kind, host and code
        {R"([3,"h",0,"c",1,[1],"x","upload"])", false},
        {R"([3,"h",0,"c",1,[1],"x","Receive"])", false},
        {R"([3,"",0,"c",1,[1],"x","receive"])", false},
        {R"([3,"a_b",0,"c",1,[1],"x","receive"])", false},
        {R"([3,"h/x",0,"c",1,[1],"x","receive"])", false},
        {R"([3,"[::1]:8443",0,"c",1,[1],"x","receive"])", true},
        {R"([3,"h",0,"",1,[1],"x","receive"])", false},
        {R"([3,"h",0,")" + q128 + R"(",1,[1],"x","receive"])", true},
        {R"([3,"h",0,")" + q128 + R"(a",1,[1],"x","receive"])", false},
        {R"([3,"h",0,"a.b",1,[1],"x","receive"])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_handoff(b64(c.json)).has_value(), c.handoff) << c.json;
}

TEST(Handoff, LinkTextTable) {
    const std::string e = b64(kArray);  // 88 characters: no padding needed below
    ASSERT_EQ(e.size() % 4, 0u);
    const std::string odd = b64(R"([3,"h",0,"c",1,[1],"xy","receive"])");
    // These 34 bytes of JSON leave one byte after eleven groups of three, giving 46 characters.
    // Ordinary padding would be ==, yet both = and == are refused below.
    ASSERT_NE(odd.size() % 4, 0u);
    struct Case {
        std::string text;
        bool handoff;
    };
    // Blanks and double quotes are stripped from both ends even when mixed, single quotes are not.
    // The scheme and ticket/ must match in case, ticket/ may repeat, and trailing slashes are
    // dropped. The row ending in + keeps the length but uses a character that base64url lacks.
    const Case cases[] = {
        {"vantoro://" + e, true},
        {"vantoro://ticket/ticket/" + e + "///", true},
        {"  \"vantoro://" + e + "\"\n", true},
        {"\"\" " + e + " \"", true},
        {"'" + e + "'", false},
        {"VANTORO://" + e, false},
        {"Vantoro://" + e, false},
        {"vantoro://Ticket/" + e, false},
        {"vantoro:/" + e, false},
        {e + "?x=1", false},
        {odd + "=", false},
        {odd + "==", false},
        {e.substr(0, e.size() - 1) + "+", false},
        {"", false},
        {"vantoro://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_handoff(c.text).has_value(), c.handoff) << c.text;

    // A last character whose unused bits are not zero is no encoding of the envelope.
    std::string stray = odd;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The last character of odd carries two data bits and four unused ones. It is Q, 010000; the
    // next letter R is 010001, which sets an unused bit and leaves the decoded bytes the same.
    stray.back() = alphabet[alphabet.find(stray.back()) + 1];
    EXPECT_FALSE(read_handoff(stray));
    EXPECT_TRUE(read_handoff(odd));
}

TEST(Handoff, OverSixtyFourKibIsNoHandoff) {
    std::string padded = "[3,\"h\",0,\"c\",1,[1],\"x\",\"receive\"]";
    // 64 KiB of text holds 49152 bytes. The envelope's 33 bytes plus 49116 blanks make 49149, or
    // 65532 characters, just inside the limit. Trailing blanks are legal around JSON, so length
    // alone decides between this text and the refused one.
    const std::string fits = b64(padded + std::string(64 * 1024 / 4 * 3 - padded.size() - 3, ' '));
    ASSERT_LE(fits.size(), 64u * 1024);
    EXPECT_TRUE(read_handoff(fits));
    EXPECT_FALSE(read_handoff(b64(padded + std::string(64 * 1024, ' '))));
}

}  // namespace
}  // namespace vantoro::desktop
