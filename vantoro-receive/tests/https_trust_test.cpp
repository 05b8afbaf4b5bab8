/*
 * Issues certificates for many situations, serves HTTPS with them and checks whether a client
 * accepts the server, given the certificates the user has added. The added set is shared by the
 * whole process and is read when a client is made, so it must be set before https_client is
 * called. One test runs a table through reach(), which does server, trust, client and request in
 * that order. The others cover changing the set while a client lives, and an IPv6 address.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/tls/certificate.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// The outcome of one request to a server with the given certificate while the
// user has added `added`: "ok", or the failure's text.
std::string reach(const CertFiles& server_cert, std::vector<tls::Der> added,
                  const std::string& host = "127.0.0.1") {
    // The server stays alive until the function returns. A failure to start it, or to make the
    // client, comes back as text with its own prefix, so a broken setup cannot pass for "ok".
    auto server = HttpsServer::start(server_cert.cert, server_cert.key);
    if (!server) return "server: " + server.error().to_string();
    // Has to come before https_client, since a client keeps the trust it was made with.
    tls::set_added_certificates(std::move(added));
    auto c = https_client((*server)->address(host));
    if (!c) return "client: " + c.error().to_string();
    auto answer = send(*c, build_request(*c, "GET", c->address + "/api/v1/version"));
    if (!answer) return answer.error().to_string();
    return answer->status() == 200 ? "ok" : "status " + std::to_string(answer->status());
}

CertOptions self_signed(std::string cn = "localhost") {
    CertOptions o;
    o.common_name = std::move(cn);
    return o;
}

}  // namespace

class TrustTest : public ::testing::Test {
  protected:
    // The added set outlives the test object, so without this a later test would start with this
    // one's trust.
    void TearDown() override { tls::set_added_certificates({}); }
    TestPki pki;
};

TEST_F(TrustTest, Table) {
    CertOptions ca_options;
    ca_options.common_name = "Company CA";
    ca_options.alt_names = {};
    ca_options.authority = true;
    CertFiles ca = must(pki.issue("ca", ca_options));

    CertOptions signed_options;
    // The options hold a pointer to the authority, so ca must outlive the issue calls that use it.
    signed_options.issuer = &ca;
    CertFiles by_ca = must(pki.issue("by-ca", signed_options));
    // The same options are used again, so this certificate differs from by-ca in its dates and
    // should fail for that reason alone.
    signed_options.not_before = system_clock::now() - hours(48);
    signed_options.not_after = system_clock::now() - hours(1);
    CertFiles expired_by_ca = must(pki.issue("expired-by-ca", signed_options));

    CertFiles pinned = must(pki.issue("pinned", self_signed()));
    // Has the same options as the pinned one but is issued separately, so the subject is equal and
    // the bytes are not. It shows that trust goes by the certificate, not by its name.
    CertFiles twin = must(pki.issue("same-subject", self_signed()));
    CertOptions elsewhere = self_signed("files.example");
    elsewhere.alt_names = {"DNS:files.example"};
    CertFiles wrong_name = must(pki.issue("wrong-name", elsewhere));
    CertOptions elsewhere_by_ca;
    elsewhere_by_ca.issuer = &ca;
    elsewhere_by_ca.common_name = "files.example";
    elsewhere_by_ca.alt_names = {"DNS:files.example", "IP:127.0.0.1"};
    CertFiles by_ca_elsewhere = must(pki.issue("by-ca-elsewhere", elsewhere_by_ca));
    CertOptions past = self_signed();
    past.not_before = system_clock::now() - hours(24);
    // Two seconds past the end is enough to be refused, so no allowance for clock differences may
    // creep in.
    past.not_after = system_clock::now() - seconds(2);
    CertFiles just_expired = must(pki.issue("just-expired", past));
    CertOptions future = self_signed();
    future.not_before = system_clock::now() + hours(1);
    future.not_after = system_clock::now() + hours(48);
    CertFiles not_yet = must(pki.issue("not-yet", future));

    CertOptions two_options = ca_options;
    two_options.common_name = "Two Constraints CA";
    // The certificate still parses, but with two basicConstraints extensions it does not count as
    // an authority. The summary must say so, and a server certificate issued under it must fail as
    // UnknownIssuer even when this one has been added.
    two_options.twin_basic_constraints = true;
    CertFiles two = must(pki.issue("two-constraints", two_options));
    ASSERT_TRUE(tls::certificate_summary(two.der));
    EXPECT_FALSE(tls::certificate_summary(two.der)->isCa);
    CertOptions under_two;
    under_two.issuer = &two;
    CertFiles by_two = must(pki.issue("by-two", under_two));

    // The server field points at the certificates above, while added holds copies that reach() can
    // move from. Rows that name no host connect by address.
    struct Case {
        const char* what;
        const CertFiles* server;
        std::vector<tls::Der> added;
        const char* want;  // "ok" or a piece of the failure text
        const char* host = "127.0.0.1";
    } cases[] = {
        {"an added authority", &by_ca, {ca.der}, "ok"},
        {"nothing added", &by_ca, {}, "(UnknownIssuer)"},
        {"an added authority, expired server certificate", &expired_by_ca, {ca.der}, "(Expired)"},
        {"a pinned self-signed certificate", &pinned, {pinned.der}, "ok"},
        {"a pinned certificate for another name", &wrong_name, {wrong_name.der}, "(NameMismatch)"},
        {"by name, a certificate for that name", &pinned, {pinned.der}, "ok", "localhost"},
        {"by name, a certificate for another name",
         &wrong_name,
         {wrong_name.der},
         "(NameMismatch)",
         "localhost"},
        {"by name, an authority's certificate for another name",
         &by_ca_elsewhere,
         {ca.der},
         "(NameMismatch)",
         "localhost"},
        {"a pinned certificate just past its end", &just_expired, {just_expired.der}, "(Expired)"},
        {"a pinned certificate not valid yet", &not_yet, {not_yet.der}, "(NotValidYet)"},
        {"the same subject, other bytes", &twin, {pinned.der}, "(UnknownIssuer)"},
        {"two basicConstraints: not an authority", &by_two, {two.der}, "(UnknownIssuer)"},
    };
    for (const auto& c : cases) {
        std::string got = reach(*c.server, c.added, c.host);
        // Success must match exactly; a failure needs just the reason in parentheses somewhere in
        // its text, plus the word certificate so that the user can tell what went wrong.
        if (std::string(c.want) == "ok") {
            EXPECT_EQ(got, "ok") << c.what;
        } else {
            EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
            EXPECT_NE(got.find("certificate"), std::string::npos) << c.what << ": " << got;
        }
    }
}

TEST_F(TrustTest, DroppingAnAuthorityLeavesOldClientsTheirTrust) {
    CertOptions ca_options;
    ca_options.common_name = "Company CA";
    ca_options.alt_names = {};
    ca_options.authority = true;
    CertFiles ca = must(pki.issue("ca", ca_options));
    CertOptions leaf_options;
    leaf_options.issuer = &ca;
    CertFiles leaf = must(pki.issue("leaf", leaf_options));
    auto server = *HttpsServer::start(leaf.cert, leaf.key);
    // Every answer closes its connection, so each request makes a new handshake.
    server->script("/api/v1/version", Script{.body = "{}", .headers = {{"Connection", "close"}}});

    tls::set_added_certificates({ca.der});
    auto old_client = *https_client(server->address());
    auto get = [&](const HttpsClient& c) {
        auto a = send(c, build_request(c, "GET", c.address + "/api/v1/version"));
        return a ? std::string("ok") : a.error().to_string();
    };
    EXPECT_EQ(get(old_client), "ok");

    tls::set_added_certificates({});
    // The set is empty now, so a client made here refuses the server, while the old client goes on
    // accepting it.
    auto new_client = *https_client(server->address());
    EXPECT_NE(get(new_client).find("UnknownIssuer"), std::string::npos);
    EXPECT_EQ(get(old_client), "ok");
    // While one answer holds the old client's connection, the next request
    // opens another with a full handshake: still under the old trust.
    auto held = send(old_client, build_request(old_client, "GET", old_client.address + "/x"));
    ASSERT_TRUE(held);
    EXPECT_EQ(get(old_client), "ok");

    tls::set_added_certificates({ca.der});
    EXPECT_EQ(get(*https_client(server->address())), "ok");
}

TEST_F(TrustTest, BracketedIpv6Host) {
    CertOptions o;
    // The prefix "IP:" followed by the address ::1.
    o.alt_names = {"IP:::1"};
    CertFiles v6 = must(pki.issue("v6", o));
    auto server = HttpsServer::start(v6.cert, v6.key, "::1");
    ASSERT_TRUE(server) << server.error().to_string();
    tls::set_added_certificates({v6.der});
    // The server binds to the bare address, but a URL needs the brackets, and they stay in the
    // client's host and in the Host header it sends.
    auto c = https_client((*server)->address("[::1]"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host, "[::1]:" + std::to_string((*server)->port()));
    auto answer = send(*c, build_request(*c, "GET", c->address + "/api/v1/version"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ((*server)->requests().at(0).header("Host"), c->host);
}
