/*
 * Runs check_server_version against a local HTTPS server whose version answer is scripted, and
 * checks the verdict, its text, the number of requests and the update notice. A test scripts an
 * answer, loads an AppState and then asks. The state remembers what a server answered, so a
 * different answer needs a fresh state, and a second state over the same folder plays the part of
 * a restart. Notices are read from the state and from the snapshots it publishes.
 */
#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop {
namespace {

using receive::testing::HttpsTest;
using testserver::Script;
using Kind = VersionVerdict::Kind;
namespace fs = std::filesystem;

class VersionCheck : public HttpsTest {
  protected:
    // Without a folder nothing carries over between states; with one, the settings file does.
    std::shared_ptr<AppState> state(std::optional<fs::path> folder = std::nullopt) {
        auto s = load_state(Store{folder, nullptr}, "/bin/true", "/dl",
                            [this](Snapshot snap) { published.push_back(snap.update); });
        // Loading put in force what the folder trusts; the test server's
        // authority is trusted here without a file.
        tls::set_added_certificates({authority.der});
        return s;
    }
    void answer(const std::string& body, uint16_t status = 200,
                std::chrono::milliseconds delay = {}) {
        Script s;
        s.status = status;
        s.body = body;
        s.delay = delay;
        server->script("/api/v1/version", s);
    }
    size_t version_requests() const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path == "/api/v1/version";
        return n;
    }
    // The update field of each published snapshot, empty ones included, so the size counts the
    // publications.
    std::vector<std::optional<std::string>> published;
};

TEST_F(VersionCheck, VerdictTable) {
    const std::string page = version::download_page();
    // The expected texts and several rows rest on this program's own version being 2.16.0, so they
    // have to move along with it.
    const std::string too_old_program = host() +
                                        " needs Vantoro Desktop 2.16.1 or later; this one is "
                                        "2.16.0. Nothing was copied. Download the update: " +
                                        page;
    struct Case {
        std::string body;
        Kind kind;
        std::string text;
    };
    // A minimum of 2.16 equals 2.16.0 and passes, and the cli minimum is ignored. Server 0.4.9 is
    // below 0.5.0 and is refused, while 0.5 is just enough. A repeated version key gives no
    // verdict, though either value alone would be newer.
    const Case cases[] = {
        {R"({"version":"2.16.0","minClient":{"desktop":"2.16.1"}})", Kind::Incompatible,
         too_old_program},
        {R"({"version":"2.16.0","minClient":{"desktop":"2.16"}})", Kind::Fine, ""},
        {R"({"version":"2.16.0","minClient":{"desktop":"2.16.0","cli":"9.0.0"}})", Kind::Fine, ""},
        {R"({"version":"0.4.9"})", Kind::Incompatible,
         host() +
             " runs Vantoro Server 0.4.9, and this version of Vantoro Desktop needs Vantoro "
             "Server 0.5.0 or later. Nothing was copied. Ask the server's administrator to "
             "update it: " +
             page},
        {R"({"version":"0.5"})", Kind::Fine, ""},
        {R"({"version":"2.17.0-beta"})", Kind::ServerNewer, "2.17.0-beta"},
        {R"({"minClient":{"desktop":"2.16.1"}})", Kind::Incompatible, too_old_program},
        {R"({"other":1})", Kind::Fine, ""},
        {R"({"version":"2.17.0","version":"2.18.0"})", Kind::Fine, ""},
    };
    for (const auto& c : cases) {
        answer(c.body);
        // A state shared between the cases would keep the first verdict for this address.
        auto s = state();
        auto verdict = check_server_version(*s, server->address());
        EXPECT_EQ(verdict.kind, c.kind) << c.body;
        EXPECT_EQ(verdict.text, c.text) << c.body;
    }
}

TEST_F(VersionCheck, FailuresAreNoObjectionAndAskedOncePerRun) {
    // One pass fails at once with a 503; the other gets a good status, but only after 4000
    // milliseconds.
    for (uint16_t status : {uint16_t{503}, uint16_t{200}}) {
        answer(R"({"version":"0.1.0"})", status,
               std::chrono::milliseconds(status == 200 ? 4000 : 0));
        auto s = state();
        auto start = std::chrono::steady_clock::now();
        // The server's request list grows across both passes, so each counts from its own start.
        size_t before = version_requests();
        // "0.1.0" would object, so Fine shows the late answer was never read; the
        // bound only guards against waiting for it on a slow, loaded machine.
        EXPECT_EQ(check_server_version(*s, server->address()).kind, Kind::Fine) << status;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        // The failed check is kept: the second job asks nothing.
        answer(R"({"version":"0.1.0"})");
        EXPECT_EQ(check_server_version(*s, server->address()).kind, Kind::Fine);
        EXPECT_EQ(version_requests(), before + 1) << status;
    }
    auto s = state();
    // A port that does not answer and a text that is no address raise no objection either.
    EXPECT_EQ(check_server_version(*s, "https://127.0.0.1:1").kind, Kind::Fine);
    EXPECT_EQ(check_server_version(*s, "not an address").kind, Kind::Fine);
}

TEST_F(VersionCheck, UpdateNoticeAtMostOncePerDayAcrossRestarts) {
    auto folder = testing::scratch_folder();
    answer(R"({"version":"2.17.0","minClient":{"desktop":"2.16.0"}})");
    auto s = state(folder);
    EXPECT_EQ(check_server_version(*s, server->address()).kind, Kind::ServerNewer);
    const std::string notice =
        "An update is available: Vantoro 2.17.0. Download: " + version::download_page();
    EXPECT_EQ(s->lock()->update, notice);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], notice);
    // Days since the epoch, rounded down: 1,700,000,000 seconds would give day 19675.
    uint64_t today = unix_now_secs() / 86400;
    EXPECT_EQ(read_settings_json(testing::file_text(folder / "settings.json"))->update_notice_day,
              today);

    // A second server, same day: no second notice.
    s->lock()->update.reset();
    // The verdict is still ServerNewer; the daily limit holds back only the notice.
    EXPECT_EQ(check_server_version(*s, server->address("localhost")).kind, Kind::ServerNewer);
    EXPECT_FALSE(s->lock()->update);

    // After a restart the day is remembered.
    auto again = state(folder);
    EXPECT_EQ(check_server_version(*again, server->address()).kind, Kind::ServerNewer);
    EXPECT_FALSE(again->lock()->update);
    // Still the one entry from the first check, so neither later check published anything.
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(VersionCheck, ARefusingProbeBecomesTheNotice) {
    answer(R"({"version":"0.4.9"})");
    auto s = state();
    // Called directly on the test's own thread, so the notice can be read as soon as it returns.
    probe_server_thread(server->address(), s);
    auto notice = s->lock()->notice;
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("runs Vantoro Server 0.4.9"), std::string::npos);
}

}  // namespace
}  // namespace vantoro::desktop
