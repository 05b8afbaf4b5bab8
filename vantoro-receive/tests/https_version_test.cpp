/*
 * Reads the server's version answer in two independent ways: as a list of capabilities and as
 * version fields. The HTTPS tests replace the scripted answer and ask again with the same client,
 * which works because nothing is cached. The last test feeds text straight to the JSON reader,
 * without a server. A capability list that cannot be read becomes an empty list, while unreadable
 * version fields give no value at all.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/util/json.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

TEST_F(HttpsTest, CapabilitiesFromTheVersionAnswer) {
    auto c = client();
    EXPECT_EQ(fetch_server_version(c),
              (std::vector<std::string>{"ticket-https", "data-probe", "route-handoff", "delta",
                                        "delta.folder", "multi-route"}));
    EXPECT_TRUE(server_has_capability(c, kCapDelta));
    // Names are compared whole and with their case: "delta.fold" is a mere prefix of the listed
    // "delta.folder" and does not count.
    EXPECT_FALSE(server_has_capability(c, "Delta"));
    EXPECT_FALSE(server_has_capability(c, "delta "));
    EXPECT_FALSE(server_has_capability(c, "delta.fold"));

    auto log = server->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/api/v1/version");
    // The version is asked for without the ticket, which this request does not need.
    EXPECT_FALSE(log[0].header("x-vantoro-ticket"));

    server->script("/api/v1/version", Script{.body = R"({"capabilities":["delta","delta"]})"});
    // Order and duplicates are passed on as the server gave them.
    EXPECT_EQ(fetch_server_version(c), (std::vector<std::string>{"delta", "delta"}));
    EXPECT_EQ(server->requests().size(), log.size() + 1);  // no cache: asked again

    // Answers that must yield no capabilities. Several contain "delta" in a form a laxer reader
    // would accept: next to a null, in the second of two lists, before trailing text, or in the
    // body of a 404.
    struct Case {
        Script script;
        const char* what;
    } empty_cases[] = {
        {Script{.body = R"({"version":"2.0"})"}, "no capabilities"},
        {Script{.body = R"({"capabilities":["delta",null]})"}, "a null element"},
        {Script{.body = R"({"capabilities":"delta"})"}, "not an array"},
        {Script{.body = R"({"capabilities":[],"capabilities":["delta"]})"}, "given twice"},
        {Script{.body = R"({"capabilities":["delta"]}x)"}, "trailing text"},
        {Script{.status = 404, .body = R"({"capabilities":["delta"]})"}, "a refusal"},
        {Script{.status = 500}, "a server error"},
        {Script{.body = "<html>delta</html>", .content_type = "text/html"}, "an HTML page"},
    };
    for (const auto& k : empty_cases) {
        server->script("/api/v1/version", k.script);
        EXPECT_TRUE(fetch_server_version(c).empty()) << k.what;
        EXPECT_FALSE(server_has_capability(c, kCapDelta)) << k.what;
    }
}

TEST_F(HttpsTest, VersionFieldsOfTheAnswer) {
    auto c = client();
    auto fields = fetch_server_version_fields(c);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->version, "2.16.0");
    EXPECT_EQ(fields->min_client.desktop, "2.0.0");
    EXPECT_EQ(fields->min_client.cli, "2.0.0");

    server->script("/api/v1/version",
                   Script{.body = R"({"version":"1.0","minClient":{"cli":null}})"});
    // One null in minClient spoils the version fields as a whole, although the version itself is
    // fine.
    EXPECT_FALSE(fetch_server_version_fields(c));
    // A broken capability list does not spoil the version fields, nor the reverse.
    server->script("/api/v1/version", Script{.body = R"({"version":"3.1","capabilities":7})"});
    ASSERT_TRUE(fetch_server_version_fields(c));
    EXPECT_EQ(fetch_server_version_fields(c)->version, "3.1");
    EXPECT_TRUE(fetch_server_version(c).empty());
    server->script("/api/v1/version", Script{.body = R"({"version":3,"capabilities":["delta"]})"});
    // The reverse case: a numeric version fails the fields, yet the capabilities of the same body
    // are still read.
    EXPECT_FALSE(fetch_server_version_fields(c));
    EXPECT_EQ(fetch_server_version(c), std::vector<std::string>{"delta"});
}

TEST(ServerVersionAnswer, Reading) {
    auto read = [](const char* text) { return json::read_document(text, read_server_version); };
    // Unknown keys are skipped whatever their type, both inside minClient and beside it.
    auto full =
        read(R"({"minClient":{"desktop":"2.1","cli":"1.0","web":5},"version":"2.2","x":null})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->version, "2.2");
    EXPECT_EQ(full->min_client.desktop, "2.1");
    EXPECT_EQ(full->min_client.cli, "1.0");
    auto empty = read("{}");
    ASSERT_TRUE(empty);
    // A missing field is no error and reads as an empty string, so callers must tell that apart
    // from a real version.
    EXPECT_EQ(empty->version, "");
    EXPECT_EQ(empty->min_client.desktop, "");
    // Unlike a missing field, a null, a repeated key, a wrong type, a second document after the
    // first or a root that is no object fails the read.
    for (const char* bad : {R"({"version":null})", R"({"version":"1","version":"2"})",
                            R"({"minClient":{"desktop":"1","desktop":"2"}})",
                            R"({"minClient":null})", R"({"minClient":[]})", R"({} [])", "[]"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}
