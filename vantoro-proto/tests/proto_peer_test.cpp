#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantoro/proto/debug.hpp"
#include "vantoro/proto/peer_error.hpp"
#include "vantoro/proto/stderr_line.hpp"

using namespace vantoro;
using namespace vantoro::proto;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

TEST(ScrubPaths, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(cannot open C:\Users\me\a.txt: access denied)", "cannot open a.txt: access denied"},
        {"open failed: /home/me/secret/x.bin", "open failed"},
        {"/home/me/x.bin", ""},
        {R"(cannot open C:\Program Files\x.txt)", R"(cannot open Program Files\x.txt)"},
        {"a: : b", "a: : b"},
        {"x:  y", "x:  y"},
        {R"(copy \\server\share\f.txt)", "copy f.txt"},
        {"copy //", "copy "},
        // Words that stay as they are.
        {"a / b", "a / b"},
        {"a:b C: C:x dir/ x", "a:b C: C:x dir/ x"},
        {"/ alone", "/ alone"},  // a lone slash is no path; "/ " is not either
        // A part that begins with a path word is dropped whole.
        {"read: /var/tmp/x failed badly: disk", "read: disk"},
        {"rename d:/a/b.part -> d:/a/b: busy", "rename b.part -> b: busy"},
        // The part is trimmed (Unicode white space) for the test, not for the words.
        {"x: \xC2\xA0/etc/passwd", "x"},
        {"x:\t/etc/passwd y", "x:\t/etc/passwd y"},  // ":\t" does not split
        {"w /a/b/ /c\\", "w b c"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(scrub_paths(in), want) << in;
}

TEST(PeerRefusal, OnlyRejectAndErrorAreTheFarEndsReport) {
    auto reject = peer_refusal_error(msg::Reject{.reason = "disk full"});
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->to_string(), "the receiver refused the file: disk full");
    ASSERT_NE(reject->find_peer(), nullptr);
    EXPECT_EQ(reject->debug(), R"(Error(PeerError("the receiver refused the file: disk full")))");

    auto error = peer_refusal_error(msg::Error{.msg = "write /srv/x/y.bin: no space"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "the other side reported an error: write y.bin: no space");
    auto only_path = peer_refusal_error(msg::Error{.msg = "/srv/x/y.bin"});
    EXPECT_EQ(only_path->to_string(), "the other side reported an error: ");

    // Found at any depth once context is added on the way up.
    auto chained = std::move(*error).context("session failed");
    EXPECT_TRUE(chained.has_peer());
    EXPECT_EQ(chained.to_string(),
              "session failed: the other side reported an error: write y.bin: no space");

    const std::vector<Msg> others = {
        msg::Offer{},
        msg::Accept{},
        msg::Eof{},
        msg::Hash{},
        msg::Done{.blake3 = "x"},
        msg::Close{.ok = false, .reason = "hash mismatch"},
        msg::Pace{},
        msg::Wait{.reason = "slow disk"},
        msg::Until{},
        msg::Checking{},
    };
    for (const auto& m : others) EXPECT_FALSE(peer_refusal_error(m)) << msg_name(m);
}

TEST(Debug, LineForm) {
    EXPECT_EQ(format_debug_line(0, "ctrl send seq=1"), "[    0.000] ctrl send seq=1\n");
    EXPECT_EQ(format_debug_line(1'234'567'890, "x"), "[    1.235] x\n");
    EXPECT_EQ(format_debug_line(98'765'432'100'000, ""), "[98765.432] \n");
    EXPECT_EQ(format_debug_line(1'234'567'890'000'000, "y"), "[1234567.890] y\n");
}

// A note must not be glued to a status line that is redrawn in place and so
// ends without a line feed; lines written after a closed line stay as they are.
TEST(Debug, LinesStartOnTheirOwnAfterAnOpenStatusLine) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(::fileno(sink), STDERR_FILENO);
    write_stderr("start\n");
    write_stderr_line("vantoro: first\n");
    write_stderr("\rbig.bin  37%  ");
    write_stderr("\rbig.bin  52%  ");
    write_stderr_line("vantoro: try 1 stopped\n");
    write_stderr_line("vantoro: looking up\n");
    write_stderr("\rbig.bin 100%\n");
    write_stderr_line("vantoro: last\n");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    std::string written;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) written += static_cast<char>(c);
    std::fclose(sink);
    EXPECT_EQ(written,
              "start\nvantoro: first\n\rbig.bin  37%  \rbig.bin  52%  \n"
              "vantoro: try 1 stopped\nvantoro: looking up\n\rbig.bin 100%\nvantoro: last\n");
}

// Each case runs in a fresh process, since the switch is read once per process.
TEST(Debug, SwitchReadsTheEnvironmentOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](const char* value, bool set_later) {
        if (value) {
            setenv(kDebugVariable, value, 1);
        } else {
            unsetenv(kDebugVariable);
        }
        bool first = debug_enabled();
        if (set_later) setenv(kDebugVariable, "1", 1);
        std::exit((first ? 1 : 0) + (debug_enabled() ? 2 : 0));
    };
    EXPECT_EXIT(run("", false), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run("0", false), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(run(nullptr, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(nullptr, true), ::testing::ExitedWithCode(0), "");
}

TEST(Debug, LinesAppearOnlyWhenSwitchedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto emit = [](bool on) {
        if (on) {
            setenv(kDebugVariable, "", 1);
        } else {
            unsetenv(kDebugVariable);
        }
        debug_line("udp recv pn=7");
        std::exit(0);
    };
    EXPECT_EXIT(emit(true), ::testing::ExitedWithCode(0),
                R"(\[ +[0-9]+\.[0-9]{3}\] udp recv pn=7)");
    // Nothing on standard error: the matcher must fail to find any text.
    EXPECT_EXIT(emit(false), ::testing::ExitedWithCode(0), "^$");
}
