// Start-up's pure parts: links among the arguments, the desktop entry that
// makes the program the handler of vantoro:// links, and dropped paths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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
    // Blanks and pairs of double quotes around an argument are passed over only to recognise a
    // link; the result is the argument exactly as it was given. In the fourth row two pairs of
    // quotes are looked through and still returned. An option in front, even the worker's, does
    // not stop the search.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--foo", "vantoro://a", "vantoro://b"}, "vantoro://a"},
        {{" \t\"VANTORO://Ticket/A\" ", "vantoro://b"}, " \t\"VANTORO://Ticket/A\" "},
        {{"\"\"vantoro://a\"\""}, "\"\"vantoro://a\"\""},
        {{"\u00a0vantoro://a"}, "\u00a0vantoro://a"},  // Unicode white space is trimmed too
        {{"\"  vantoro://a\"", "x"}, std::nullopt},    // blanks inside the quotes stay
        {{"'vantoro://a'"}, std::nullopt},             // single quotes are not taken off
        {{"vantoro:/a", "vantoro:"}, std::nullopt},
        {{"vantoro://\xff", "vantoro://b"}, "vantoro://\xff"},  // not UTF-8: refused when opened
        {{"--transfer-worker", "vantoro://a"}, "vantoro://a"},
    };
    // The number of arguments is printed to help find the row that failed.
    for (const auto& c : cases) EXPECT_EQ(first_link_argument(c.args), c.link) << c.args.size();
}

TEST(StartArguments, OnlyASingleAbsoluteVantoroUrlIsADeepLink) {
    using Args = std::vector<std::string>;
    // The scheme is lowered but the rest keeps its capitals, unlike in first_link_argument, which
    // changes nothing.
    EXPECT_EQ(handed_over_deep_link(Args{"prog", "VANTORO://ticket/Abc"}), "vantoro://ticket/Abc");
    // With two links neither is taken, where first_link_argument would return the first.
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
    EXPECT_EQ(desktop_exec_line("/a\"b`c$d\\e%f"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\" %u");
    // A line break or a byte that is not valid UTF-8 cannot be written into the entry, so there is
    // no line at all rather than an altered path.
    EXPECT_EQ(desktop_exec_line("/a\nb"), std::nullopt);
    EXPECT_EQ(desktop_exec_line("/caf\xe9"), std::nullopt);
}

TEST(LinkHandler, TheDefaultHandlerReplacesOnlyItsOwnLine) {
    const std::string mime(kLinkMimeType);
    // An empty list gets the section and the line, without a blank line in front.
    EXPECT_EQ(with_default_handler("", mime, "a.desktop"),
              "[Default Applications]\n" + mime + "=a.desktop\n");
    // Without the section, it is added at the end after a blank line, and what was there stays as
    // it was.
    EXPECT_EQ(
        with_default_handler("[Added Associations]\ntext/plain=b.desktop\n", mime, "a.desktop"),
        "[Added Associations]\ntext/plain=b.desktop\n\n[Default Applications]\n" + mime +
            "=a.desktop\n");
    // Only the line with exactly this key in the right section changes. The key with an "s" added
    // merely begins the same way, and the same key under another section has a different meaning,
    // so both must survive.
    EXPECT_EQ(with_default_handler("[Default Applications]\n" + mime + "=old.desktop\n" + mime +
                                       "s=x.desktop\n[Other]\n" + mime + "=keep.desktop\n",
                                   mime, "a.desktop"),
              "[Default Applications]\n" + mime + "=a.desktop\n" + mime + "s=x.desktop\n[Other]\n" +
                  mime + "=keep.desktop\n");
    // The new line goes to the end of its section and before the next header; at the end of the
    // file it would belong to the other section.
    EXPECT_EQ(with_default_handler("[Default Applications]\ntext/plain=b.desktop\n[Other]\n", mime,
                                   "a.desktop"),
              "[Default Applications]\ntext/plain=b.desktop\n" + mime + "=a.desktop\n[Other]\n");
}

TEST(LinkHandler, RegistrationWritesTheEntryTheIconAndTheDefault) {
    auto home = testing::scratch_folder();
    testing::put_file(home / "mimeapps.list", "[Default Applications]\ntext/plain=b.desktop\n");
    ASSERT_TRUE(register_link_handler("/opt/v d/vantoro-desktop", home / "data", home, "PNG"));
    std::string entry = testing::file_text(home / "data/applications/io.vantoro.desktop.desktop");
    // The line breaks on both sides make this match a whole line and not a part of a longer one.
    EXPECT_NE(entry.find("\nExec=\"/opt/v d/vantoro-desktop\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/vantoro;\n"), std::string::npos);
    EXPECT_EQ(testing::file_text(home / "data/icons/hicolor/128x128/apps/io.vantoro.desktop.png"),
              "PNG");
    EXPECT_EQ(testing::file_text(home / "mimeapps.list"),
              "[Default Applications]\ntext/plain=b.desktop\n"
              "x-scheme-handler/vantoro=io.vantoro.desktop.desktop\n");
    // A data folder that is a file fails the registration with the reason.
    testing::put_file(home / "file", "");
    // No folder can be created below a regular file, so the entry has nowhere to go. This is an
    // error, unlike the unreadable list of defaults, which gives a notice.
    auto r = register_link_handler("/opt/v", home / "file", home, "PNG");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
    std::filesystem::remove_all(home);
}

// The user's list of defaults: edited where a link points, written only
// when our line is missing or wrong, and never written when it cannot be read.
TEST(LinkHandler, TheDefaultsListIsEditedInPlaceOnlyWhenNeeded) {
    namespace fs = std::filesystem;
    auto home = testing::scratch_folder();
    const std::string ours = "x-scheme-handler/vantoro=io.vantoro.desktop.desktop\n";
    const fs::path kept = home / "dotfiles" / "mimeapps.list";
    fs::create_directories(kept.parent_path());
    testing::put_file(kept, "[Default Applications]\ntext/plain=b.desktop\n");
    // Set explicitly so that the later check does not depend on the umask the tests run under.
    fs::permissions(kept, fs::perms(0644));
    fs::create_directories(home / "config");
    fs::create_symlink(kept, home / "config" / "mimeapps.list");
    // A file replaced by a new one normally gets another inode, so an equal number shows that it
    // was not replaced. The call follows links and therefore looks at the target.
    auto inode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto r = register_link_handler("/opt/v", home / "data", home / "config", "PNG");
    // Two things are checked: the registration succeeded, and the notice it may carry for the user
    // is absent.
    ASSERT_TRUE(r && !*r);
    // Replacing the file at the path in the config folder would have turned the link into a plain
    // file and left the user's real list unchanged.
    EXPECT_TRUE(fs::is_symlink(home / "config" / "mimeapps.list"));
    EXPECT_EQ(testing::file_text(kept), "[Default Applications]\ntext/plain=b.desktop\n" + ours);
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0644));
    // With the line there, a later start leaves the file alone.
    const auto before = inode(kept);
    ASSERT_TRUE(register_link_handler("/opt/v", home / "data", home / "config", "PNG"));
    EXPECT_EQ(inode(kept), before);

    // There, but not readable: nothing is written, and the user is told once.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string why;
    };
    // Each of these exists but cannot be read as a list. Opening a pipe for reading would block
    // until something writes to it, so its kind has to be found out before it is opened. The link
    // that points to itself fails in the system, whose own text is the reason shown.
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p); },
         "it is not a regular file"},
        {"pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = home / c.name;
        fs::create_directories(config);
        c.make(config / "mimeapps.list");
        // Taken without following links, since the loop has no target to ask about; afterwards it
        // shows that the entry was not replaced.
        const auto type = fs::symlink_status(config / "mimeapps.list").type();
        auto notice = register_link_handler("/opt/v", home / (c.name + "-data"), config, "PNG");
        // The registration itself does not count as failed: the result holds a value, and that
        // value is the text for the user.
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->value_or(""),
                  "Vantoro Desktop did not make itself the handler of vantoro:// links: it could "
                  "not read " +
                      (config / "mimeapps.list").string() + ": " + c.why);
        EXPECT_EQ(fs::symlink_status(config / "mimeapps.list").type(), type);
        // Each case has a data folder of its own, so its absence proves that the list is checked
        // before the desktop entry or the icon is written.
        EXPECT_FALSE(fs::exists(home / (c.name + "-data")));
    }
    fs::remove_all(home);
}

TEST(Drops, APathThatIsNotTextRefusesTheDropAndNamesIt) {
    auto folder = testing::scratch_folder();
    testing::FakeShell shell;
    auto state = load_state(Store{}, "/bin/true", folder, {});
    auto ok = json::parse(drop_event_payload(state.get(), "drop", {"/a b/c", "/d"}));
    EXPECT_EQ(ok->find("type")->as_string(), "drop");
    EXPECT_EQ(ok->find("paths")->items().size(), 2u);
    EXPECT_EQ(ok->find("paths")->items()[0].as_string(), "/a b/c");
    // One path that is not text refuses the whole drop, although "/d" would have been fine: the
    // page receives "leave" and no paths.
    auto refused = json::parse(drop_event_payload(state.get(), "drop", {"/d", "/caf\xe9"}));
    EXPECT_EQ(refused->find("type")->as_string(), "leave");
    EXPECT_TRUE(refused->find("paths")->items().empty());
    // The byte that is not valid is shown as U+FFFD, the three bytes EF BF BD, so the notice
    // itself is valid text and can be sent to the page.
    EXPECT_EQ(*state->lock()->notice,
              "Vantoro cannot use \"/caf\xEF\xBF\xBD\": its name is not valid UTF-8 text. "
              "Rename it, then choose it again.");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantoro::desktop
