/*
 * Checks the HTTPS client from the address it accepts to the bytes that reach the server. The
 * setup tests build clients and requests without sending anything over the network, and show that
 * a request remembers its first building error until it is sent. The fixture tests script an
 * answer, send a real request to the local test server and compare its log with what was built,
 * then cover large bodies, early answers, kept connections and time-outs.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/version/identity.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

// An address is the lower-case scheme and a host with an optional port, and nothing more. A path,
// even a lone slash, a query, an underscore, a space or a non-ASCII letter is refused, and the
// error quotes the input.
TEST(HttpsClientSetup, ServerAddresses) {
    for (const char* ok : {"https://srv", "https://srv:8443", "https://[2001:db8::5]:9443",
                           "https://SRV-1", "https://10.0.0.1"}) {
        auto c = https_client(ok);
        ASSERT_TRUE(c) << ok << ": " << c.error().to_string();
        EXPECT_EQ(c->address, ok);
        EXPECT_EQ(c->host, std::string(ok).substr(8));
    }
    for (const char* bad :
         {"http://srv", "HTTPS://srv", "https://", "https://srv/", "https://srv/api",
          "https://sr_v", "https://srv?x=1", "https://sr v", "https://sr\xC3\xA9v", ""}) {
        auto c = https_client(bad);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().to_string(), std::string(bad) + " is not a server address");
    }
}

// Without a text of its own the client introduces itself as the desktop component with its
// version. Another program's text leaves the identity empty but still gives a working client.
TEST(HttpsClientSetup, IdentificationText) {
    auto own = https_client("https://srv");
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->identity);
    EXPECT_EQ(own->identity->component, version::ClientComponent::Desktop);
    EXPECT_EQ(own->identity->version, "2.16.0");

    auto other = https_client("https://srv", "some-tool/1.0");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->identity);

    // A line break cannot stand in a header value, so setup fails early and not at the first
    // request. A tab is allowed, as the last line shows.
    auto broken = https_client("https://srv", "vantoro-desktop/2.16.0\n(linux)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "could not set up HTTPS");
    EXPECT_TRUE(https_client("https://srv", "vantoro/1.0\t(linux)"));
}

TEST(HttpsClientSetup, RequestBuilding) {
    auto c = *https_client("https://srv:8443");
    Request r = build_request(c, "GET", c.address + "/api/v1/files");
    set_query(r, "path", "a b/c");
    set_query(r, "n", "\xC3\xA9&=");
    EXPECT_FALSE(r.error());
    // Query values are encoded as in web forms: a space becomes +, a slash %2F and the two UTF-8
    // bytes of the accented letter %C3%A9. The & and = inside the second value are escaped, so
    // they cannot be taken for separators.
    EXPECT_EQ(r.url(), "https://srv:8443/api/v1/files?path=a+b%2Fc&n=%C3%A9%26%3D");

    // A Content-Type already given stays; otherwise the JSON body brings its own.
    Request typed = build_request(c, "POST", c.address + "/x");
    set_header(typed, "Content-Type", "application/vnd.test+json");
    set_json_body(typed, json::Value::object({{"a", json::Value::integer(1)}}));
    // One header, not two: the JSON body does not add its type beside the given one.
    ASSERT_EQ(typed.headers().size(), 1u);
    EXPECT_EQ(typed.headers()[0].second, "application/vnd.test+json");
    EXPECT_EQ(typed.body(), R"({"a":1})");
    Request plain = build_request(c, "POST", c.address + "/x");
    set_json_body(plain, json::Value::array());
    ASSERT_EQ(plain.headers().size(), 1u);
    EXPECT_EQ(plain.headers()[0].first, "Content-Type");
    EXPECT_EQ(plain.headers()[0].second, "application/json");
}

// The setters return nothing, so a bad value is stored in the request and comes out when it is
// sent. Once an error is stored, later setters change nothing, which keeps the first cause
// visible.
TEST(HttpsClientSetup, FirstBuildErrorSticks) {
    auto c = *https_client("https://srv");
    Request no_host = build_request(c, "GET", "https://:8443/x");
    EXPECT_TRUE(no_host.error());
    Request garbage = build_request(c, "GET", "not a url");
    EXPECT_TRUE(garbage.error());

    Request r = build_request(c, "GET", c.address + "/x");
    // The CR and LF would end this header and begin another, so the value is refused as a whole.
    set_ticket_header(r, "secret\r\nx-evil: 1");
    ASSERT_TRUE(r.error());
    std::string first = r.error()->to_string();
    EXPECT_EQ(first.find("secret"), std::string::npos);  // the value is never echoed
    set_lane_header(r, 1);
    set_query(r, "a", "b");
    EXPECT_TRUE(r.headers().empty());
    EXPECT_EQ(r.error()->to_string(), first);
    // Sending hands back the stored error unchanged.
    auto sent = send(c, std::move(r));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), first);

    Request high = build_request(c, "GET", c.address + "/x");
    // Bytes above 0x7F and tabs are allowed in header values; NUL and DEL, tried next, are not.
    set_named_header(high, "x-vantoro-source", "caf\xC3\xA9\tok");
    EXPECT_FALSE(high.error());
    // The explicit length of 3 keeps the NUL inside the string; from the literal alone it would
    // end after the first letter.
    set_named_header(high, "x-vantoro-source", std::string("a\0b", 3));
    EXPECT_TRUE(high.error());
    Request del = build_request(c, "GET", c.address + "/x");
    set_range_header(del, "Range", "bytes=1-\x7F");
    EXPECT_TRUE(del.error());
}

TEST_F(HttpsTest, HeadersQueryAndBodyAsReceived) {
    auto c = client();
    Request r = build_request(c, "POST", url("/api/v1/transfers/ticket/uploads"));
    set_ticket_header(r, "TICKET-TEXT");
    set_lane_header(r, 3);
    set_named_header(r, "x-vantoro-source", "desktop");
    set_range_header(r, "Content-Range", "bytes 0-9/100");
    set_query(r, "path", "a b/c");
    set_json_body(r, json::Value::object({{"name", json::Value::string("f.txt")}}));
    server->script("/api/v1/transfers/ticket/uploads", Script{.status = 200, .body = "{}"});
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 200);
    // A 200 with an empty JSON object passes the check, which takes over the answer.
    ASSERT_TRUE(check_response(c, std::move(*answer)));

    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& got = log[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.version, "HTTP/1.1");
    EXPECT_EQ(got.path, "/api/v1/transfers/ticket/uploads");
    // Only the path parameter is here: the ticket and the lane travel in headers.
    EXPECT_EQ(got.query, "path=a+b%2Fc");
    EXPECT_EQ(got.header("User-Agent"), version::identification_text());
    EXPECT_EQ(got.header("Accept"), "*/*");
    EXPECT_EQ(got.header("x-vantoro-ticket"), "TICKET-TEXT");
    EXPECT_EQ(got.header("x-vantoro-lane"), "3");
    EXPECT_EQ(got.header("x-vantoro-source"), "desktop");
    EXPECT_EQ(got.header("Content-Range"), "bytes 0-9/100");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Host"), host());
    // An Expect header would ask the server for a go-ahead before the body, which could cost a
    // wait on each request.
    EXPECT_FALSE(got.header("Expect"));
    EXPECT_EQ(got.body, R"({"name":"f.txt"})");
}

TEST_F(HttpsTest, LargeUploadSendsNoExpectAndKeepsItsBytes) {
    auto c = client();
    std::string bytes(3 << 20, '\0');
    // The low byte of i * 131 repeats every 256 bytes, and the added i >> 9 shifts the pattern
    // every 512: byte 0 is 0, byte 512 is 1. A lost or swapped 512-byte block therefore shows up
    // in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    Request r = build_request(c, "PUT", url("/api/v1/transfers/ticket/range"));
    set_lane_header(r, 0);
    set_body(r, bytes);
    server->script("/api/v1/transfers/ticket/range", Script{.status = 204});
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 204);
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_FALSE(log[0].header("Expect"));
    // A raw body brings no type of its own, unlike a JSON one.
    EXPECT_FALSE(log[0].header("Content-Type"));
    // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of bytes.
    EXPECT_TRUE(log[0].body == bytes);
}

// The rest of the body still goes out after the answer came back, while the
// answer is read; it must still be there to send.
TEST_F(HttpsTest, AnAnswerBeforeTheWholeBodyLeavesTheRestOfItToSend) {
    auto c = client();
    // The server is told to answer without reading the body, so the 200 comes back while most of
    // the 32 MiB is still unsent.
    server->queue_fault("/early", Script{.body = "{}", .body_unread = true});
    Request r = build_request(c, "PUT", url("/early"));
    set_body(r, std::string(32 << 20, 'b'));
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 200);
    // The server does not read the rest and may drop the connection: only
    // the sending matters here.
    (void)answer->read_body();
}

TEST_F(HttpsTest, AnswerHeadersAndBodyInPieces) {
    auto c = client();
    std::string body(200000, 'x');
    server->script("/blob", Script{.status = 206,
                                   .body = body,
                                   .content_type = "application/octet-stream",
                                   .headers = {{"x-vantoro-mtime", "1700000000"}}});
    Request r = build_request(c, "GET", url("/blob"));
    // Both ends of a byte range are included, so 0-199999 is exactly the 200,000 bytes of the
    // body.
    set_range_header(r, "Range", "bytes=0-199999");
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 206);
    // The server sent this name in lower case; the lookup ignores case, as HTTP header names
    // require.
    EXPECT_EQ(answer->header("X-Vantoro-Mtime"), "1700000000");
    // Under HTTP/1.1 a connection can carry another answer only once this body has been read to
    // its end.
    auto got = answer->read_body();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
    EXPECT_EQ(server->requests()[0].header("Range"), "bytes=0-199999");

    // The connection is kept for the next request.
    auto again = send(c, build_request(c, "GET", url("/blob")));
    ASSERT_TRUE(again);
    // The script stays in place after its first use, so the second request gets the same body.
    EXPECT_EQ(again->read_body()->size(), body.size());
}

TEST_F(HttpsTest, WaitForAnswerTimesOut) {
    auto c = client();
    server->script("/slow", Script{.delay = std::chrono::milliseconds(3000)});
    Request r = build_request(c, "GET", url("/slow"));
    // The limit of 300 ms lies far below the server's delay of 3 s. Returning within 2.5 s proves
    // that the client gave up by itself and did not wait for the answer, with room left for a slow
    // machine.
    set_timeout(r, std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto answer = send(c, std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // The typed detail is what the sentence below is chosen by, so it has to survive in the error
    // chain.
    EXPECT_NE(answer.error().find_detail<TimedOut>(), nullptr);
    EXPECT_EQ(describe_transport_error(c, answer.error()).to_string(),
              host() + " took too long to answer. Check your connection, then try again.");
}
