/*
 * Sends requests while proxy variables are set and reads two records to tell the route taken: the
 * forward proxy's log and the HTTPS server's request list. The fixture starts the server, then a
 * proxy that is given the server's port. A test sets its variables for a scope, calls get() and
 * compares the records.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/testserver/forward_proxy.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

class ProxyTest : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        auto started = testserver::ForwardProxy::start(server->port(), pki.folder());
        ASSERT_TRUE(started) << started.error().to_string();
        proxy = std::move(*started);
    }
    std::string connect_line() const {
        return "CONNECT 127.0.0.1:" + std::to_string(server->port());
    }
    // Calls client() on each use, so the client is made after the test has set its variables.
    bool get() {
        auto c = client();
        auto a = send(c, build_request(c, "GET", url("/api/v1/version")));
        EXPECT_TRUE(a) << a.error().to_string();
        return a && a->status() == 200;
    }

    std::unique_ptr<testserver::ForwardProxy> proxy;
    // No proxy setting of the machine running the tests takes part.
    ScopedEnv clear[8] = {{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr},
                          {"ALL_PROXY", nullptr},   {"all_proxy", nullptr},
                          {"NO_PROXY", nullptr},    {"no_proxy", nullptr},
                          {"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}};
};

TEST_F(ProxyTest, VariablesSendTheRequestThroughTheProxy) {
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        ScopedEnv via(variable, proxy->url().c_str());
        size_t before = server->requests().size();
        ASSERT_TRUE(get()) << variable;
        // The server's count shows that the proxy passed the request on and did not answer it
        // itself.
        EXPECT_EQ(server->requests().size(), before + 1);
    }
    std::string log = proxy->log();
    size_t connects = 0;
    // The search resumes one past the last hit; three variables with one tunnel each give 3.
    for (size_t at = log.find(connect_line()); at != std::string::npos;
         at = log.find(connect_line(), at + 1)) {
        ++connects;
    }
    EXPECT_EQ(connects, 3u) << log;
}

TEST_F(ProxyTest, NoProxyBypassesIt) {
    ScopedEnv via("HTTPS_PROXY", proxy->url().c_str());
    ScopedEnv except("NO_PROXY", "localhost,127.0.0.1");
    ASSERT_TRUE(get());
    EXPECT_EQ(proxy->log().find(connect_line()), std::string::npos) << proxy->log();
}
