/*
 * Checks which redirects a client follows, judged by the requests that reach the test server. The
 * helper scripts a redirect on /from and a plain answer on /to, then sends one request with a
 * ticket and returns what came back. The server's log keeps growing within a test, so later checks
 * look at its last entry or at the growth since a noted size.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/answers.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

class RedirectTest : public HttpsTest {
  protected:
    // Sends a ticket-bearing request to /from, which the server redirects.
    Result<Answer> follow(uint16_t status, const std::string& location,
                          const std::string& method = "GET") {
        server->script("/from", Script{.status = status, .headers = {{"Location", location}}});
        server->script("/to", Script{.body = R"({"arrived":true})"});
        auto c = client();
        Request r = build_request(c, method, url("/from"));
        set_ticket_header(r, "SECRET-TICKET");
        // Methods other than GET carry a body, so the log can show whether a redirect dropped it
        // (303) or kept it (308).
        if (method != "GET") set_json_body(r, R"({"x":1})");
        return send(c, std::move(r));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

TEST_F(RedirectTest, SameHostAndPortIsFollowedWithItsHeaders) {
    auto answer = follow(307, "/to?n=1");
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 200);
    auto log = server->requests();
    // One entry for /from and one for /to; the query of the Location is logged apart from the
    // path.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/to");
    EXPECT_EQ(log[1].query, "n=1");
    EXPECT_EQ(log[1].header("x-vantoro-ticket"), "SECRET-TICKET");

    // The same origin written out in full, and a POST that a 303 turns into a GET.
    answer = follow(303, server->address() + "/to", "POST");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(paths().back(), "GET /to");
    EXPECT_TRUE(server->requests().back().body.empty());

    // 308 keeps the method and the body.
    answer = follow(308, "/to", "PUT");
    ASSERT_TRUE(answer);
    EXPECT_EQ(paths().back(), "PUT /to");
    EXPECT_EQ(server->requests().back().body, R"({"x":1})");
}

TEST_F(RedirectTest, OtherSchemeHostOrPortIsNotFollowed) {
    std::string port = std::to_string(server->port());
    const std::string targets[] = {
        "http://127.0.0.1:" + port + "/to",
        "https://localhost:" + port + "/to",
        "https://127.0.0.1:" + std::to_string(server->port() == 65535 ? 1 : server->port() + 1) +
            "/to",
        "https://user@127.0.0.1:" + port + "/to",
        "ftp://127.0.0.1/to",
    };
    for (const auto& target : targets) {
        size_t before = server->requests().size();
        auto answer = follow(302, target);
        ASSERT_TRUE(answer) << target << ": " << answer.error().to_string();
        // A redirect that is not followed is no failure of send: the 302 itself comes back, and
        // only check_response turns it into a Refused error.
        EXPECT_EQ(answer->status(), 302) << target;
        EXPECT_EQ(server->requests().size(), before + 1) << target;
        auto checked = check_response(client(), std::move(*answer));
        ASSERT_FALSE(checked);
        ASSERT_NE(checked.error().find_detail<Refused>(), nullptr);
        EXPECT_EQ(checked.error().find_detail<Refused>()->status, 302);
        EXPECT_EQ(checked.error().to_string(), host() + " refused: 302 Found");
    }
}

TEST_F(RedirectTest, EndlessRedirectsStop) {
    server->script("/loop", Script{.status = 302, .headers = {{"Location", "/loop"}}});
    auto c = client();
    auto answer = send(c, build_request(c, "GET", url("/loop")));
    ASSERT_FALSE(answer);
    // The first request and ten followed redirects make 11; after that send fails and does not
    // hand back the last 302.
    EXPECT_EQ(server->requests().size(), 11u);
}
