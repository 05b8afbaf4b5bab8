// Start-up's pure parts: links among the arguments, the desktop entry that
// makes the program the handler of vantoro:// links, and dropped paths.

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "vantoro/desktop/app/desktop_entry.hpp"
#include "vantoro/desktop/app/drops.hpp"
#include "vantoro/desktop/app/link_arguments.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {
namespace {

TEST(StartArguments, TheFirstLinkArgumentIsTakenAsTyped) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--foo", "vantoro://a", "vantoro://b"}, "vantoro://a"},
        {{" \t\"VANTORO://Ticket/A\" ", "vantoro://b"}, " \t\"VANTORO://Ticket/A\" "},
        {{"\"\"vantoro://a\"\""}, "\"\"vantoro://a\"\""},
        {{"\u00a0vantoro://a"}, "\u00a0vantoro://a"},    // Unicode white space is trimmed too
        {{"\"  vantoro://a\"", "x"}, std::nullopt},        // blanks inside the quotes stay
        {{"'vantoro://a'"}, std::nullopt},                 // single quotes are not taken off
        {{"vantoro:/a", "vantoro:"}, std::nullopt},
        {{"vantoro://\xff", "vantoro://b"}, "vantoro://b"},  // not UTF-8: never a link
        {{"--transfer-worker", "vantoro://a"}, "vantoro://a"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_link_argument(c.args), c.link) << c.args.size();
}

TEST(StartArguments, OnlyASingleAbsoluteVantoroUrlIsADeepLink) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(handed_over_deep_link(Args{"prog", "VANTORO://ticket/Abc"}), "vantoro://ticket/Abc");
    EXPECT_EQ(handed_over_deep_link(Args{"prog", "vantoro://a", "vantoro://b"}), std::nullopt);
    EXPECT_EQ(handed_over_deep_link(Args{"prog", "https://example.com/"}), std::nullopt);
    EXPECT_EQ(handed_over_deep_link(Args{"prog", "ticket/abc"}), std::nullopt);
    EXPECT_EQ(handed_over_deep_link(Args{"prog"}), std::nullopt);
}

TEST(LinkHandler, TheExecLineQuotesThePathByTheDesktopEntryRules) {
    EXPECT_EQ(desktop_exec_line("/opt/Vantoro Desktop/vantoro-desktop"),
              "\"/opt/Vantoro Desktop/vantoro-desktop\" %u");
    // '"', '`', '$' take one backslash inside the quotes, '\' is itself
    // escaped, and the string value doubles every backslash; '%' is doubled.
    EXPECT_EQ(desktop_exec_line("/a\"b`c$d\\e%f"),
              "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\" %u");
    EXPECT_EQ(desktop_exec_line("/a\nb"), std::nullopt);
    EXPECT_EQ(desktop_exec_line("/caf\xe9"), std::nullopt);
}

TEST(LinkHandler, TheDefaultHandlerReplacesOnlyItsOwnLine) {
    const std::string mime(kLinkMimeType);
    EXPECT_EQ(with_default_handler("", mime, "a.desktop"),
              "[Default Applications]\n" + mime + "=a.desktop\n");
    EXPECT_EQ(with_default_handler("[Added Associations]\ntext/plain=b.desktop\n", mime, "a.desktop"),
              "[Added Associations]\ntext/plain=b.desktop\n\n[Default Applications]\n" + mime +
                  "=a.desktop\n");
    EXPECT_EQ(with_default_handler("[Default Applications]\n" + mime + "=old.desktop\n" + mime +
                                       "s=x.desktop\n[Other]\n" + mime + "=keep.desktop\n",
                                   mime, "a.desktop"),
              "[Default Applications]\n" + mime + "=a.desktop\n" + mime +
                  "s=x.desktop\n[Other]\n" + mime + "=keep.desktop\n");
    EXPECT_EQ(with_default_handler("[Default Applications]\ntext/plain=b.desktop\n[Other]\n", mime,
                                   "a.desktop"),
              "[Default Applications]\ntext/plain=b.desktop\n" + mime + "=a.desktop\n[Other]\n");
}

TEST(LinkHandler, RegistrationWritesTheEntryTheIconAndTheDefault) {
    auto home = testing::scratch_folder();
    testing::put_file(home / "mimeapps.list", "[Default Applications]\ntext/plain=b.desktop\n");
    ASSERT_TRUE(register_link_handler("/opt/v d/vantoro-desktop", home / "data", home, "PNG"));
    std::string entry = testing::file_text(home / "data/applications/io.vantoro.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=\"/opt/v d/vantoro-desktop\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/vantoro;\n"), std::string::npos);
    EXPECT_EQ(testing::file_text(home / "data/icons/hicolor/128x128/apps/io.vantoro.desktop.png"),
              "PNG");
    EXPECT_EQ(testing::file_text(home / "mimeapps.list"),
              "[Default Applications]\ntext/plain=b.desktop\n"
              "x-scheme-handler/vantoro=io.vantoro.desktop.desktop\n");
    // A data folder that is a file fails the registration with the reason.
    testing::put_file(home / "file", "");
    auto r = register_link_handler("/opt/v", home / "file", home, "PNG");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
    std::filesystem::remove_all(home);
}

TEST(Drops, APathThatIsNotTextRefusesTheDropAndNamesIt) {
    auto folder = testing::scratch_folder();
    testing::FakeShell shell;
    auto state = load_state(Store{}, "/bin/true", folder, {});
    auto ok = json::parse(drop_event_payload(state.get(), "drop", {"/a b/c", "/d"}));
    EXPECT_EQ(ok->find("type")->as_string(), "drop");
    EXPECT_EQ(ok->find("paths")->items().size(), 2u);
    EXPECT_EQ(ok->find("paths")->items()[0].as_string(), "/a b/c");
    auto refused = json::parse(drop_event_payload(state.get(), "drop", {"/d", "/caf\xe9"}));
    EXPECT_EQ(refused->find("type")->as_string(), "leave");
    EXPECT_TRUE(refused->find("paths")->items().empty());
    EXPECT_EQ(*state->lock()->notice,
              "Vantoro cannot use \"/caf\xEF\xBF\xBD\": its name is not valid UTF-8 text. "
              "Rename it, then choose it again.");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantoro::desktop
