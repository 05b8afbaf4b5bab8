/*
 * Tests version parsing, ordering, the download address check and the messages built from them.
 * The message tables give the complete expected texts, so a change in wording, spacing or
 * punctuation has to be made here as well. The fallback address is spelled out instead of being
 * taken from the code under test.
 */
#include <gtest/gtest.h>

#include "vantoro/version/rules.hpp"

using namespace vantoro::version;

namespace {
const std::string kPage = "https://vantoro.io/download";
// The default version is the one the expected messages quote as "this one is 2.16.0".
ClientIdentity desktop(std::string version = "2.16.0") {
    return {ClientComponent::Desktop, std::move(version), {}, {}};
}
}  // namespace

TEST(VersionRules, ParseVersion) {
    struct Case {
        const char* text;
        std::optional<Version> want;
    } cases[] = {
        {"2.16.0", Version{2, 16, 0}},
        {" 1.2 ", Version{1, 2, 0}},
        {"3", Version{3, 0, 0}},
        {"1.2.3-beta.1", Version{1, 2, 3}},
        {"1.2.3+build.7", Version{1, 2, 3}},
        {"01.002.0003", Version{1, 2, 3}},
        {"\xC2\xA0"
         "4.5\xE3\x80\x80",
         Version{4, 5, 0}},
        {"18446744073709551615.0.1", Version{UINT64_MAX, 0, 1}},
        {"v1.2", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.2 -rc", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1.x", std::nullopt},
        {".1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(VersionRules, Order) {
    // Text order would put 1.10.0 before 1.9.9, so the first pair proves that parts compare as
    // numbers; in the last, 1 counts as 1.0.0.
    struct Case {
        const char* older;
        const char* newer;
    } ordered[] = {{"1.9.9", "1.10.0"}, {"0.4.99", "0.5.0"}, {"2.16.0", "2.16.1"}, {"1", "1.0.1"}};
    for (const auto& c : ordered) {
        EXPECT_LT(*parse_version(c.older), *parse_version(c.newer)) << c.older << " " << c.newer;
        EXPECT_GT(*parse_version(c.newer), *parse_version(c.older));
    }
    EXPECT_EQ(*parse_version("2.0"), *parse_version("2.0.0"));
    // The pre-release suffix is lost in parsing, so these are equal here, whereas compare_releases
    // ranks a pre-release below its release.
    EXPECT_EQ(*parse_version("1.2.3-beta.1"), *parse_version("1.2.3"));
}

TEST(VersionRules, DownloadAddressCheck) {
    // 8 bytes of prefix and 192 more make 200, the longest length accepted; one more byte gives
    // the fallback page.
    std::string exact200 = "https://" + std::string(192, 'a');
    struct Case {
        std::string offered;
        bool kept;
    } cases[] = {
        {"https://example.test/get", true},
        {"https://", true},
        {exact200, true},
        {exact200 + "a", false},
        {"http://example.test/get", false},
        {"https:/", false},
        {"", false},
        {"https://example.test/a b", false},
        {"https://example.test/a\tb", false},
        {"https://example.test/a\nb", false},
        {"https://example.test/\xC2\xA0", false},      // no-break space
        {"https://example.test/\xC2\x85", false},      // next line
        {"https://example.test/\xC2\x9B", false},      // C1 control
        {"https://example.test/\xE2\x80\xA8", false},  // line separator
        {"HTTPS://example.test/", false},
        {"https://example.test/caf\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_address(c.offered), c.kept ? c.offered : kPage) << c.offered;
    }
}

TEST(VersionRules, MismatchText) {
    // In the second case the minimum keeps its own blanks, hence the doubled spaces in the
    // message. "Desktop" with a capital is not a recognised component word, so the name there
    // comes from the client, as it does for the empty one.
    struct Case {
        std::string component, minimum, docs, want;
    } cases[] = {
        {"desktop", "2.20.0", "https://get.example/desk",
         "srv:8443 needs Vantoro Desktop 2.20.0 or later; this one is 2.16.0. Nothing was copied. "
         "Download the update: https://get.example/desk"},
        {"cli", " 3.0-rc ", "",
         "srv:8443 needs the Vantoro command line  3.0-rc  or later; this one is 2.16.0. Nothing "
         "was copied. Download the update: " +
             kPage},
        {"Desktop", "", "http://get.example/",
         "srv:8443 needs a newer version of Vantoro Desktop; this one is 2.16.0. Nothing was "
         "copied. Download the update: " +
             kPage},
        {"", "next", "https://ok.example/",
         "srv:8443 needs a newer version of Vantoro Desktop; this one is 2.16.0. Nothing was "
         "copied. Download the update: https://ok.example/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_mismatch_text(desktop(), "srv:8443", c.component, c.minimum, c.docs),
                  c.want);
    }
    ClientIdentity cli{ClientComponent::CommandLine, "1.0", {}, {}};
    EXPECT_EQ(version_mismatch_text(cli, "h", "other", "2", ""),
              "h needs the Vantoro command line 2 or later; this one is 1.0. Nothing was copied. "
              "Download the update: " +
                  kPage);
}

TEST(VersionRules, ServerVersionCheck) {
    using K = ServerVersionVerdict::Kind;
    // An empty minimum does not parse and so sets no limit, which lets a case fill in just the one
    // it is about.
    auto answer = [](std::string version, std::string desktop_min, std::string cli_min = "") {
        return ServerVersion{std::move(version),
                             MinClient{std::move(desktop_min), std::move(cli_min)}};
    };
    // Server 0.1 is below the required 0.5.0 as well, so that case fixes the order of the checks.
    // "2.17.0-beta" is compared as 2.17.0 but shown with its suffix.
    struct Case {
        const char* what;
        ServerVersion server;
        K kind;
        std::string text;
    } cases[] = {
        {"client below minimum", answer("2.16.0", "2.17.0"), K::ClientTooOld,
         "[::1]:9443 needs Vantoro Desktop 2.17.0 or later; this one is 2.16.0. Nothing was "
         "copied. Download the update: " +
             kPage},
        {"the other component's minimum does not count", answer("2.16.0", "", "9.0"), K::Nothing,
         ""},
        {"too-old client comes before too-old server", answer("0.1", "3.0"), K::ClientTooOld,
         "[::1]:9443 needs Vantoro Desktop 3.0 or later; this one is 2.16.0. Nothing was copied. "
         "Download the update: " +
             kPage},
        {"server too old", answer("0.4.9", ""), K::ServerTooOld,
         "[::1]:9443 runs Vantoro Server 0.4.9, and this version of Vantoro Desktop needs Vantoro "
         "Server 0.5.0 or later. Nothing was copied. Ask the server's administrator to update "
         "it: " +
             kPage},
        {"server newer", answer("2.17.0-beta", "1.0"), K::UpdateAvailable,
         "An update is available: Vantoro 2.17.0-beta. Download: " + kPage},
        {"same version", answer("2.16.0", "2.16.0"), K::Nothing, ""},
        {"unparsable texts skip their tests", answer("latest", "soon"), K::Nothing, ""},
        {"empty answer", answer("", ""), K::Nothing, ""},
    };
    for (const auto& c : cases) {
        auto v = check_server_version(desktop(), "[::1]:9443", c.server);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        EXPECT_EQ(v.text, c.text) << c.what;
    }
    // With either side absent there is nothing to compare, and the verdict stays at its default.
    EXPECT_EQ(check_server_version(std::nullopt, "h", answer("9.0", "9.0")).kind, K::Nothing);
    EXPECT_EQ(check_server_version(desktop(), "h", std::nullopt).kind, K::Nothing);
    // "dev" does not parse, which skips the minimum of 9.0, but the server's own age is still
    // judged.
    EXPECT_EQ(check_server_version(desktop("dev"), "h", answer("0.1", "9.0")).kind,
              K::ServerTooOld);
}
