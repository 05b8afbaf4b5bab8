#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vantoro/util/escaped_controls.hpp"

namespace vantoro {
namespace {

TEST(Quoting, ControlsAreWrittenOutAndQuotedTextAlsoEscapesQuotesAndBackslashes) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text, escaped, quoted;
    } cases[] = {
        {"", "", R"("")"},
        {"plain", "plain", R"("plain")"},
        {"a\nb\r\tc", R"(a\nb\r\tc)", R"("a\nb\r\tc")"},
        {"say \"hi\" \\ there", "say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"\x01\x1b\x1f\x7f", R"(\u{1}\u{1b}\u{1f}\u{7f})", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        // NUL: escaped_controls writes it like any control, the debug form as \0.
        {"a\0b"sv, R"(a\u{0}b)", R"("a\0b")"},
        // Bytes above ASCII pass as they are, valid UTF-8 or not.
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(escaped_controls(c.text), c.escaped);
        EXPECT_EQ(quoted(c.text), c.quoted);
        std::string out = "x=";
        append_quoted(out, c.text);
        EXPECT_EQ(out, "x=" + std::string(c.quoted));
    }
}

}  // namespace
}  // namespace vantoro
