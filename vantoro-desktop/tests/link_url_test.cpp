#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "vantoro/desktop/link/absolute_url.hpp"

using namespace std::literals;

namespace vantoro::desktop {
namespace {

struct UrlCase {
    std::string_view input;
    std::optional<std::string_view> href;  // none: not an absolute URL
};

// Every answer of this table was given by a browser engine's URL parser.
constexpr UrlCase kCases[] = {
#include "support/url_cases.inc"
};

TEST(AbsoluteUrl, AgreesWithTheReferenceParser) {
    for (const auto& c : kCases) {
        auto url = parse_absolute_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << "accepted \"" << c.input << "\" as " << url->href;
            continue;
        }
        ASSERT_TRUE(url) << "refused \"" << c.input << "\"";
        EXPECT_EQ(url->href, *c.href) << "for \"" << c.input << "\"";
        EXPECT_EQ(url->href.substr(0, url->scheme.size() + 1), url->scheme + ":");
    }
}

TEST(AbsoluteUrl, RefusesWhatItCannotReadRatherThanGuess) {
    // Bytes that are not UTF-8 never make a URL, and host names that would
    // need international domain rules are refused, not passed on unconverted.
    for (std::string_view text :
         {std::string_view("vantoro://h/\xff"), std::string_view("vantoro://\xc3"),
          std::string_view("https://b\xc3\xbc"
                           "cher.de/"),
          std::string_view("https://xn--nxasmq6b/"), std::string_view("https://b%C3%BCcher.de/")})
        EXPECT_FALSE(parse_absolute_url(text)) << text;
}

}  // namespace
}  // namespace vantoro::desktop
