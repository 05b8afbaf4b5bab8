/*
 * Checks how a host name and port become the one address to connect to. resolve_address_with takes
 * the lookup as a function, so the choice among answers and the error texts are tested without a
 * network. resolve_address is then run on literals and on localhost, which the system itself
 * resolves.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vantoro/engine/session/resolve.hpp"

namespace vantoro::engine {
namespace {

// Builds an address from numeric text, with the port in host byte order. The text must be a valid
// literal, as no name lookup happens here.
SocketAddress v4(const char* text, uint16_t port) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return SocketAddress::v4(a, port);
}

SocketAddress v6(const char* text, uint16_t port) {
    in6_addr a{};
    ::inet_pton(AF_INET6, text, &a);
    return SocketAddress::v6(a, port);
}

TEST(ResolveAddress, ChoiceAmongTheResolversAnswers) {
    struct Case {
        const char* what;
        std::vector<SocketAddress> answer;
        std::string want;
    };
    // The first IPv4 answer wins even when IPv6 comes before it; with no IPv4 at all, the first
    // answer is taken.
    const Case cases[] = {
        {"IPv6 first, then IPv4",
         {v6("2001:db8::1", 7000), v4("192.0.2.7", 7000), v4("192.0.2.8", 7000)},
         "192.0.2.7:7000"},
        {"IPv6 only", {v6("2001:db8::1", 7000), v6("2001:db8::2", 7000)}, "[2001:db8::1]:7000"},
        {"IPv4 only", {v4("192.0.2.9", 7000)}, "192.0.2.9:7000"},
    };
    for (const auto& c : cases) {
        auto r = resolve_address_with("srv.example", 7000,
                                      [&](std::string_view, uint16_t) { return c.answer; });
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->to_string(), c.want) << c.what;
    }

    // A lookup that succeeds with an empty list is a failure too, with its own words, so callers
    // never get a missing address as success.
    auto none = resolve_address_with("srv.example", 7000, [](std::string_view, uint16_t) {
        return Result<std::vector<SocketAddress>>(std::vector<SocketAddress>{});
    });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "srv.example has no address");

    // The resolver's own message is kept after the host name, so the cause stays visible.
    auto failed = resolve_address_with("srv.example", 7000, [](std::string_view, uint16_t) {
        return Result<std::vector<SocketAddress>>(fail("Name or service not known"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "cannot resolve srv.example: Name or service not known");
}

TEST(ResolveAddress, LiteralsAndTheHostsFile) {
    // The error text after each check is evaluated only if the check fails, so error() is not
    // called on a good result.
    auto a = resolve_address("127.0.0.1", 9000);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->to_string(), "127.0.0.1:9000");
    auto b = resolve_address("::1", 9000);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->to_string(), "[::1]:9000");
    // Host texts write an IPv6 address with a port in brackets.
    auto c = resolve_address("[::1]", 9001);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->to_string(), "[::1]:9001");
    // "localhost" comes from the hosts file, usually with ::1 as well: IPv4 wins.
    auto d = resolve_address("localhost", 9002);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->to_string(), "127.0.0.1:9002");
}

}  // namespace
}  // namespace vantoro::engine
