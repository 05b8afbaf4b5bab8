/*
 * Checks that the program's own identification text can be read back, then runs
 * parse_client_identity over a table of texts. The table compares whole identities, so a field
 * that should be empty is tested as strictly as one that is filled.
 */
#include <gtest/gtest.h>

#include "vantoro/version/identity.hpp"

using namespace vantoro::version;

TEST(Identity, TextNamesProgramVersionAndPlatform) {
    EXPECT_EQ(identification_text(), "vantoro-desktop/2.16.0 (linux; x86_64)");
    EXPECT_EQ(version_line(), "2.16.0 (276674e)");
    auto own = parse_client_identity(identification_text());
    // Stops the test when nothing was read, since the next lines dereference the result.
    ASSERT_TRUE(own);
    EXPECT_EQ(own->component, ClientComponent::Desktop);
    EXPECT_EQ(own->version, "2.16.0");
}

TEST(Identity, Parsing) {
    using C = ClientComponent;
    using O = std::optional<std::string>;
    // The fourth text starts with an em space (U+2003), which shows that trimming is not limited
    // to ASCII. Without a closing parenthesis neither platform field is set.
    struct Case {
        const char* text;
        std::optional<ClientIdentity> want;
    } cases[] = {
        {"vantoro-desktop/2.16.0 (windows; x86_64)",
         ClientIdentity{C::Desktop, "2.16.0", O("windows"), O("x86_64")}},
        {"VANTORO/1.2", ClientIdentity{C::CommandLine, "1.2", {}, {}}},
        {"vantoro-cli/3.0 (linux)", ClientIdentity{C::CommandLine, "3.0", O("linux"), {}}},
        {"\xE2\x80\x83 Vantoro-Desktop/1.0-rc.1+b7  ( linux ; arm64 ; extra )\t",
         ClientIdentity{C::Desktop, "1.0-rc.1+b7", O("linux"), O("arm64")}},
        {"vantoro/1.0 (bad word; x86_64)", ClientIdentity{C::CommandLine, "1.0", {}, O("x86_64")}},
        {"vantoro/1.0 linux; x86_64)", ClientIdentity{C::CommandLine, "1.0", {}, {}}},
        {"vantoro/1.0 (linux; x86_64", ClientIdentity{C::CommandLine, "1.0", {}, {}}},
        {"vantoro/1.0 (; x)", ClientIdentity{C::CommandLine, "1.0", {}, O("x")}},
        {"vantoro-desktop/beta", std::nullopt},
        {"vantoro-app/1.0", std::nullopt},
        {"vantoro-desktop", std::nullopt},
        {"vantoro-desktop/", std::nullopt},
        {"vantoro-desktop/1.0_1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_client_identity(c.text), c.want) << c.text;

    // Both limits are tested from each side: 64 and 65 bytes of version, 32 and 33 of a platform
    // piece.
    std::string long_version(64, '1');
    EXPECT_TRUE(parse_client_identity("vantoro/" + long_version));
    EXPECT_FALSE(parse_client_identity("vantoro/" + long_version + "1"));
    EXPECT_FALSE(parse_client_identity("vantoro/1 (" + std::string(33, 'a') + ")")->os);
    EXPECT_TRUE(parse_client_identity("vantoro/1 (" + std::string(32, 'a') + ")")->os);
}
