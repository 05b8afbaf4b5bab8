/*
 * Checks strict UTF-8 handling: decoding one character at a time, validating and repairing whole
 * texts, and encoding. The decoding rule links them: a broken sequence counts as one bad byte, so
 * decoding can resume at the next byte, and repair yields one U+FFFD for each such byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vantoro/util/utf8.hpp"

namespace vantoro {
namespace {

struct DecodeCase {
    std::string_view bytes;
    char32_t value;  // U+FFFD for a broken sequence
    // How far a caller should advance; 1 for a broken sequence, however long its lead byte claims
    // to be.
    size_t length;
    bool valid;
};

TEST(Utf8, DecodesStrictlyOneCharacterAtATime) {
    // E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC. F4 90 80 80 would give 0x110000, one past the
    // last character, and C0 AF would be a second spelling of "/".
    const DecodeCase cases[] = {
        {"A", U'A', 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC3\xA9x", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        // Above U+10FFFF, overlong forms and surrogates are not characters.
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xC0\xAF", 0xFFFD, 1, false},
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xE0\x80\xAF", 0xFFFD, 1, false},
        {"\xF0\x80\x80\xAF", 0xFFFD, 1, false},
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xED\xBF\xBF", 0xFFFD, 1, false},
        // Cut short, a stray continuation byte, a lead byte no form has.
        {"\xE2\x82", 0xFFFD, 1, false},
        {"\xF0\x9F\x98", 0xFFFD, 1, false},
        {"\x80", 0xFFFD, 1, false},
        {"\xC3(", 0xFFFD, 1, false},
        {"\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const CodePoint cp = decode_utf8(c.bytes, 0);
        EXPECT_EQ(cp.value, c.value);
        EXPECT_EQ(cp.length, c.length);
        EXPECT_EQ(cp.valid, c.valid);
        // A valid case may have further text behind its character, as the x after C3 A9, so only
        // the decoded part is validated. A broken one is passed whole.
        EXPECT_EQ(valid_utf8(c.valid ? c.bytes.substr(0, c.length) : c.bytes), c.valid);
    }
}

TEST(Utf8, ValidatesAndReplacesWholeTexts) {
    // In "a\xC3(b" only the C3 is replaced: the "(" is not swallowed as part of the broken
    // sequence.
    const struct {
        std::string_view bytes;
        bool valid;
        std::string_view lossy;
    } cases[] = {
        {"", true, ""},
        {"plain text", true, "plain text"},
        {"caf\xC3\xA9 \xE2\x82\xAC", true, "caf\xC3\xA9 \xE2\x82\xAC"},
        {std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},
        {"a\xC3(b", false, "a\xEF\xBF\xBD(b"},
        // Each byte of a surrogate's encoding is replaced on its own.
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ends cut \xE2\x82", false, "ends cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
}

TEST(Utf8, EncodesWhatItDecodes) {
    // These are the first and last values of each encoded length, from one byte (up to 0x7F) to
    // four (from 0x10000), where a wrong boundary would show.
    for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                       char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string out;
        append_utf8(out, c);
        const CodePoint cp = decode_utf8(out, 0);
        EXPECT_TRUE(cp.valid) << std::hex << static_cast<uint32_t>(c);
        EXPECT_EQ(cp.value, c);
        // Equal lengths show that the encoder wrote one complete character and nothing after it.
        EXPECT_EQ(cp.length, out.size());
    }
}

}  // namespace
}  // namespace vantoro
