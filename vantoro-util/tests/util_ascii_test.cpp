#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vantoro/util/ascii.hpp"

namespace vantoro {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"HTTPS", "https", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "abd", false},
        {"host1", "HOST1", true},
        // The neighbours of A-Z and a-z are not letters: '@' is not '`', '[' is not '{'.
        {"@[", "`{", false},
        // Bytes outside ASCII are compared as they are: no locale folds them.
        {"\xC3\x89", "\xC3\xA9", false},
        {"\xC9", "\xE9", false},
        {"caf\xC3\xA9", "CAF\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " ~ " +
                     testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
        EXPECT_EQ(ascii_lowercase(c.a) == ascii_lowercase(c.b), c.equal);
    }
    EXPECT_EQ(ascii_lowercase("Mixed-CASE_09\xC3\x89@[`{"), "mixed-case_09\xC3\x89@[`{");
    EXPECT_TRUE(starts_with_ignoring_ascii_case("VANTORO://ticket", "vantoro://"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("vant", "vantoro://"));
}

}  // namespace
}  // namespace vantoro
