#include <gtest/gtest.h>

#include "vantoro/util/white_space.hpp"

namespace vantoro {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xc2\x85"
         "a"
         "\xc2\xa0",
         "a"},  // NEL, no-break space
        {"\xe1\x9a\x80"
         "a"
         "\xe2\x80\x8a",
         "a"},  // ogham space, hair space
        {"\xe2\x80\xa8\xe2\x80\xa9"
         "a"
         "\xe2\x80\xaf",
         "a"},  // line and paragraph separators
        {"\xe2\x81\x9f"
         "a"
         "\xe3\x80\x80",
         "a"},  // math space, ideographic space
        {"\xe2\x80\x8b"
         "a",
         "\xe2\x80\x8b"
         "a"},               // zero-width space is not white space
        {"a\xc2", "a\xc2"},  // a cut sequence stays
        {"\x85"
         "a"
         "\xa0",
         "\x85"
         "a"
         "\xa0"},  // lone continuation bytes stay
        {"\xc2\xa0", ""},
        {"\xe3\x80\x80", ""},
        {"\xc3\xa0", "\xc3\xa0"},  // a letter whose last byte looks like a no-break space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.want) << c.text;
    }
}

}  // namespace
}  // namespace vantoro
