// Release versions: what reads as one, their order, and the release page.

#include <gtest/gtest.h>

#include "vantoro/version/release.hpp"

namespace vantoro::version {
namespace {

// Each pair is compared both ways, so an ordering that gives the same answer when its arguments
// are swapped would fail.
TEST(ReleaseVersion, Order) {
    struct Case {
        std::string_view newer, older;
    };
    // The last pair shows that a plus sign does not start a separate part: "1+build" is not a
    // number, so it is kept as text and ranks above the number 1.
    const Case cases[] = {
        {"2.16.1", "2.16.0"},
        {"2.17.0-rc.1", "2.16.0"},
        {"2.16.0", "2.16.0-beta.1"},
        {"2.17.0-rc.2", "2.17.0-rc.1"},
        {"2.17.0-rc.1.1", "2.17.0-rc.1"},
        {"2.17.0-alpha", "2.17.0-1"},
        {"2.17.0", "2.17.0-"},
        {"2.17.0-b", "2.17.0-a"},
        {"2.17.0-ab", "2.17.0-a"},
        {"2.17.0-10", "2.17.0-9"},
        {"10.0.0", "9.99.99"},
        {"+2.17.0", "2.16.0"},
        {"2.17.0-rc.1+build", "2.17.0-rc.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.newer) + " > " + std::string(c.older));
        auto a = parse_release_version(c.newer);
        auto b = parse_release_version(c.older);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare_releases(*a, *b), std::strong_ordering::greater);
        EXPECT_EQ(compare_releases(*b, *a), std::strong_ordering::less);
    }
    // Different texts with equal rank: empty pieces are skipped, leading zeros vanish in the
    // number, and one plus sign before a number is ignored.
    const std::pair<std::string_view, std::string_view> equal[] = {
        {"2.17.0-rc..1", "2.17.0-rc.1"},
        {"2.17.0-rc.01", "2.17.0-rc.1"},
        {"+2.+16.0", "2.16.0"},
        {"2.16.0", "2.16.0"},
    };
    for (const auto& [a, b] : equal)
        EXPECT_EQ(compare_releases(*parse_release_version(a), *parse_release_version(b)),
                  std::strong_ordering::equal)
            << a << " = " << b;
}

TEST(ReleaseVersion, TextsThatAreNoVersion) {
    // No trimming happens here, so a blank at either end is refused. 18446744073709551616 is one
    // more than 64 bits hold, and "-rc.1" has nothing before its dash.
    for (std::string_view text :
         {"v2.17.0", " 2.17.0", "2.17.0 ", "2.17", "2.17.0.1", "2.17.0+build", "2..0", "2.+.0",
          "2.17.x", "", "18446744073709551616.0.0", "-rc.1", "2.17.0+-rc"})
        EXPECT_FALSE(parse_release_version(text)) << text;
    // The largest 64-bit value must still parse, which tests the overflow check from its other
    // side.
    auto big = parse_release_version("18446744073709551615.0.0-rc.1+b");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->major, 18446744073709551615ull);
    EXPECT_EQ(big->pre, (std::vector<PreReleaseId>{std::string("rc"), std::string("1+b")}));
    EXPECT_FALSE(big->release);
    EXPECT_TRUE(parse_release_version("2.17.0-")->pre.empty());
}

TEST(ReleaseVersion, ReleasePageEncodesEveryByteOutsideTheUnreservedSet) {
    EXPECT_EQ(release_page_address("https://site.example/", "2.17.0-rc.1"),
              "https://site.example/releases/v2.17.0-rc.1/");
    // A character of two UTF-8 bytes gives two escapes, C3 A9 becoming %C3%A9, while the tilde and
    // underscore stay.
    EXPECT_EQ(release_page_address("https://site.example/", "+2.17.0-a/b?c#d e%~_\xC3\xA9"),
              "https://site.example/releases/v%2B2.17.0-a%2Fb%3Fc%23d%20e%25~_%C3%A9/");
}

}  // namespace
}  // namespace vantoro::version
