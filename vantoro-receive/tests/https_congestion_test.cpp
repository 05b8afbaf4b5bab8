// The test server's HTTPS side can be given the congestion control its
// connections use, so a benchmark on a lossy path can compare the kernel's
// choices; a name the kernel refuses stops the start.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/congestion.hpp"
#include "support/https_fixture.hpp"
#include "support/scratch.hpp"

using namespace vantoro;
using namespace vantoro::receive::testing;

namespace {

// The congestion control of every established connection whose local port is
// `port`, as the kernel reports them: its name and the connection's other
// figures.
std::string connections_on(uint16_t port) {
    return engine::test_support::run_command(
               "ss -Htin state established '( sport = :" + std::to_string(port) + " )' 2>&1")
        .out;
}

}  // namespace

TEST_F(HttpsTest, TheServersConnectionsUseTheCongestionControlItWasGiven) {
    const std::string other = engine::test_support::congestion_controls().other;
    if (other.empty()) GTEST_SKIP() << "only one congestion control on this system";

    auto given =
        HttpsServer::start(leaf.cert, leaf.key, "127.0.0.1", std::chrono::seconds(2), other);
    ASSERT_TRUE(given) << given.error().to_string();
    const uint16_t port = (*given)->port();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string seen = connections_on(port);
    ::close(fd);
    EXPECT_NE(seen.find(" " + other + " "), std::string::npos) << seen;
    (*given)->stop();

    auto refused = HttpsServer::start(leaf.cert, leaf.key, "127.0.0.1", std::chrono::seconds(2),
                                      "no-such-control");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the congestion control no-such-control is not available");
}
