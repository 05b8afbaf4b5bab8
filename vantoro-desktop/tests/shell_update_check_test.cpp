// The update check against the loopback HTTPS server with scripted release
// records, and the page command that runs it.

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/desktop/update/update_check.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using receive::testing::HttpsTest;
using receive::testing::ScopedEnv;
using testserver::Script;

constexpr std::string_view kAgent = "vantoro-desktop/2.16.0 (linux; x86_64)";
const std::string kLatest = "/releases/desktop/latest/desktop.json";

// Each test scripts a release record with offer and then runs the real check against the loopback
// server, so address building, request, parsing and version comparison are tested together.
class UpdateCheck : public HttpsTest {
  protected:
    // The slash at the end matters: expected addresses are built by appending text such as
    // "download" straight to this value.
    std::string site() const { return server->address() + "/"; }
    void offer(std::string body, uint16_t status = 200) {
        server->script(kLatest, Script{.status = status, .body = std::move(body)});
    }
    // The result has two layers. The outer one fails when no usable record could be had; the inner
    // one is empty when a record was read but offers nothing newer. Tests must look at r before
    // *r.
    std::expected<std::optional<AvailableUpdate>, std::string> check(
        std::string_view running = "2.16.0", bool beta = false,
        std::chrono::milliseconds whole = 20s) {
        return check_for_update(site(), beta, running, kAgent, 10s, whole);
    }
};

TEST_F(UpdateCheck, OfferedVersionsAgainstTheRunningOne) {
    struct Case {
        std::string body;
        std::string_view running;
        std::optional<std::string> version;  // none: no update
        // Appended to site() for the comparison. A version without "-" leads to the general
        // download page, one with "-" to the page of that very release.
        std::string_view page;               // "download", or the release page's tail
    };
    const std::string releases = "releases/v";
    // The order of pre-releases is pinned here: 2.16.0-beta.1 is below 2.16.0, rc.1.1 is above
    // rc.1 because it has one more part, and alpha is above 1 because words rank over numbers. A
    // version that does not parse, offered ("2.17") or running ("not a version"), means no update
    // and is not reported as a failure. "2.17.0-" and "+2.17.0" do parse, and this table holds
    // them to that.
    const Case cases[] = {
        {R"({"version":"2.16.1"})", "2.16.0", "2.16.1", "download"},
        {R"({"version":"2.17.0-rc.1"})", "2.16.0", "2.17.0-rc.1", "releases/v2.17.0-rc.1/"},
        {R"({"version":"2.16.0"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"2.16.0-beta.1"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"2.17.0-rc.2"})", "2.17.0-rc.1", "2.17.0-rc.2", "releases/v2.17.0-rc.2/"},
        {R"({"version":"2.17.0-rc.1.1"})", "2.17.0-rc.1", "2.17.0-rc.1.1",
         "releases/v2.17.0-rc.1.1/"},
        {R"({"version":"2.17.0-alpha"})", "2.17.0-1", "2.17.0-alpha", "releases/v2.17.0-alpha/"},
        {R"({"version":"2.17.0-rc..1"})", "2.17.0-rc.1", std::nullopt, ""},
        {R"({"version":"2.17.0-"})", "2.16.0", "2.17.0-", "releases/v2.17.0-/"},
        {R"({"version":"2.17.0"})", "2.17.0-", "2.17.0", "download"},
        {R"({"version":"v2.17.0"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"2.17"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"2.17.0.1"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"2.17.0+build"})", "2.16.0", std::nullopt, ""},
        {R"({"version":"3.0.0"})", "not a version", std::nullopt, ""},
        {R"({"version":"+2.17.0"})", "2.16.0", "+2.17.0", "download"},
        {R"({"name":"x","version":"2.17.0","notes":[1,{"a":null}]})", "2.16.0", "2.17.0",
         "download"},
        {R"(["2.17.0"])", "2.16.0", "2.17.0", "download"},
        // Bytes outside the plain set are encoded in the address, not in the version.
        {R"({"version":"2.17.0-rc/1?x"})", "2.16.0", "2.17.0-rc/1?x",
         "releases/v2.17.0-rc%2F1%3Fx/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " against " + std::string(c.running));
        offer(c.body);
        auto r = check(c.running);
        ASSERT_TRUE(r) << r.error();
        if (!c.version) {
            EXPECT_FALSE(*r);
            continue;
        }
        // Stops the test here when nothing was offered, since the next lines read through the
        // inner optional.
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->version, *c.version);
        EXPECT_EQ((*r)->url, site() + std::string(c.page));
    }
    // This is the text the page receives: version first, then url, with no spaces between them.
    EXPECT_EQ(available_update_json({"2.17.0-rc.1", "https://x/releases/v2.17.0-rc.1/"}),
              R"({"version":"2.17.0-rc.1","url":"https://x/releases/v2.17.0-rc.1/"})");
}

TEST_F(UpdateCheck, TheChannelPathAndTheUserAgent) {
    // The two channels offer different versions, so asking the wrong path would show in the
    // version as well as in the recorded request.
    server->script("/releases/desktop/beta/desktop.json",
                   Script{.body = R"({"version":"2.17.0-rc.1"})"});
    offer(R"({"version":"2.16.5"})");
    auto beta = check("2.16.0", true);
    ASSERT_TRUE(beta && *beta);
    EXPECT_EQ((*beta)->version, "2.17.0-rc.1");
    auto latest = check("2.16.0", false);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->version, "2.16.5");
    auto requests = server->requests();
    // One request per check, in call order: a second attempt or an extra probe would make the
    // count differ. It has to be an ASSERT because the entries are indexed next.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/releases/desktop/beta/desktop.json");
    EXPECT_EQ(requests[1].path, kLatest);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), std::string(kAgent));
    }
}

TEST_F(UpdateCheck, FailuresCarryThePrefix) {
    struct Case {
        std::string body;
        uint16_t status;
    };
    // 9.0.0 is far above the running 2.16.0, so a record accepted by mistake would come back as an
    // update and fail the test. A repeated key, two array values, text after the object and an
    // empty body are failures here, unlike a well-formed record whose version string is malformed,
    // which only means no update.
    const Case cases[] = {
        {R"({"version":"9.0.0"})", 404},
        {R"({"version":"9.0.0"})", 500},
        {"<html>new version!</html>", 200},
        {R"({"name":"9.0.0"})", 200},
        {R"({"version":9})", 200},
        {R"({"version":null})", 200},
        {R"({"version":"9.0.0","version":"9.1.0"})", 200},
        {R"(["9.0.0","9.1.0"])", 200},
        {R"({"version":"9.0.0"} x)", 200},
        {"", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        offer(c.body, c.status);
        auto r = check();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Could not check for updates: ")) << r.error();
    }
    // The status has to be named in the message, so that a missing record can be told from a
    // broken one.
    offer("x", 404);
    EXPECT_NE(check().error().find("404"), std::string::npos);
}

TEST_F(UpdateCheck, AServerThatNeverFinishesTheAnswerIsGivenUpWithinTheLimit) {
    // One script stalls partway through the answer and the other holds it back by 30 s, so the
    // limit has to cover both the wait for an answer and the reading of it.
    for (Script stalled : {Script{.body = R"({"version":"9.0.0"})", .stall_after = 3},
                           Script{.body = R"({"version":"9.0.0"})", .delay = 30s}}) {
        server->script(kLatest, stalled);
        // A steady clock is not moved by changes to the system time. The 20 s bound below lies
        // between the 1.5 s limit and the 30 s hold: a slow machine still passes, waiting for the
        // server does not.
        const auto began = std::chrono::steady_clock::now();
        auto r = check("2.16.0", false, 1500ms);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Could not check for updates: ")) << r.error();
        // The limit is 1.5 s; the server would hold the answer for 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    }
}

TEST_F(UpdateCheck, ThePageCommandFailsWithoutStoringAnything) {
    // The vendor's site is out of reach here: every request goes to a proxy
    // that refuses connections.
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
    // Both spellings of the proxy variable are set and both no_proxy spellings are overridden, so
    // the settings of the machine running the test cannot lead the request around the refusing
    // proxy.
    ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:1");
    ScopedEnv none("no_proxy", nullptr);
    ScopedEnv none_upper("NO_PROXY", nullptr);
    const auto folder = testing::scratch_folder();
    testing::FakeShell shell;
    // The download folder lies inside the scratch folder, so the is_empty check below also shows
    // that the command did not create it.
    auto state = load_state(Store{folder, nullptr}, "/bin/true", folder / "dl", [](Snapshot) {});
    // FakeShell runs pool work at once on this thread, so the whole check has ended and the reply
    // is in r when this call returns.
    auto r = testing::call_command(shell, state, "check_update", "{}");
    ASSERT_TRUE(r->answered);
    ASSERT_FALSE(r->answer);
    EXPECT_TRUE(r->answer.error().starts_with("Could not check for updates: "))
        << r->answer.error();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // Work posted to the main loop only waits in a queue until this call. Without it, an event
    // emitted from there would be missed by the next check.
    shell.run_main();
    EXPECT_TRUE(shell.events.empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantoro::desktop
