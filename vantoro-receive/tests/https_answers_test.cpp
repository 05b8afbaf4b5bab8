/*
 * Checks what the user is told when a request does not end well: a refusal by status, an update
 * demand, an answer that cannot be read, a stalled body and a connection that fails. Most tests
 * script one answer for a path, send a request and pass the answer to the checker, then look at
 * both the sentence and the typed detail carried by the error. Transport failures never reach the
 * checker and are turned into sentences by a separate call. The last test covers the decoding of
 * error bodies without a server.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/testserver/process.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

namespace {

// What the user is told about an answer, and the refusal record if any.
struct Outcome {
    std::string text;
    // Points at the detail found in the error below, and is null when the answer was not a plain
    // refusal.
    const Refused* refused = nullptr;
    bool mismatch = false;
    Error error{""};
};

}  // namespace

class AnswersTest : public HttpsTest {
  protected:
    // Expects the check to fail. It uses EXPECT and not ASSERT because the ASSERT macros can only
    // leave functions that return void.
    Outcome ask(const HttpsClient& c, Script script) {
        server->script("/t", std::move(script));
        auto answer = send(c, build_request(c, "GET", url("/t")));
        EXPECT_TRUE(answer) << answer.error().to_string();
        Outcome out;
        auto checked = check_response(c, std::move(*answer));
        EXPECT_FALSE(checked);
        // An answer that passed yields an empty outcome, so the caller's comparisons fail as well.
        if (checked) return out;
        out.error = checked.error();
        out.text = out.error.to_string();
        // The details are looked up in the outcome's own copy of the error, because the checked
        // result ends with this function.
        out.refused = out.error.find_detail<Refused>();
        out.mismatch = out.error.find_detail<Mismatch>() != nullptr;
        return out;
    }
};

// The sentence comes from the status unless the body holds a readable record with a message. For
// 401 and 403 it asks to open the link again, even with a code in the body. A record that breaks a
// rule anywhere is dropped whole: a numeric code also discards the message beside it, as do
// invalid UTF-8, a repeated key and text after the end. A redirect is refused like any other
// status and not followed.
TEST_F(AnswersTest, StatusTable) {
    auto c = client();
    const std::string h = host();
    const std::string gone =
        "This link no longer works: it may have expired, been used, or been switched off. Ask "
        "the person who sent it for a new one.";
    const std::string again = "This link needs to be opened again from the page you were sent.";
    struct Case {
        uint16_t status;
        std::string body;
        std::string want;
        // The code expected in the detail, kept even where the sentence comes from the table;
        // empty if the body gave none.
        std::string code;
    } cases[] = {
        {401, "", again, ""},
        {403, R"({"error":{"code":"expired_link"}})", again, "expired_link"},
        {404, R"({"error":{"code":"no_ticket"}})", gone, "no_ticket"},
        {404, R"({"error":{"code":"no_ticket","message":"That ticket was withdrawn."}})",
         "That ticket was withdrawn.", "no_ticket"},
        {429, "", "Too many tries. Wait a minute, then try again.", ""},
        {503, "{}", h + " is busy. Try again in a few minutes.", ""},
        {500, "", h + " refused: 500 Internal Server Error", ""},
        {599, "", h + " refused: 599 <unknown status code>", ""},
        {400, "<html><body>Bad</body></html>", h + " refused: 400 Bad Request", ""},
        {409, R"({"error":null})", h + " refused: 409 Conflict", ""},
        {404, R"({"error":{"code":5,"message":"ignored"}})", gone, ""},
        {404, "{\"error\":{\"message\":\"caf\xE9\"}}", gone, ""},
        {502, R"({"error":{"message":"a","message":"b"}})", h + " refused: 502 Bad Gateway", ""},
        {410, R"({"error":{"message":"Gone for good."}} trailing)", h + " refused: 410 Gone", ""},
        {302, "", h + " refused: 302 Found", ""},
    };
    for (const auto& k : cases) {
        auto out = ask(c, Script{.status = k.status, .body = k.body});
        EXPECT_EQ(out.text, k.want) << k.status << " " << k.body;
        ASSERT_NE(out.refused, nullptr) << k.status;
        EXPECT_EQ(out.refused->status, k.status);
        EXPECT_EQ(out.refused->code, k.code) << k.status << " " << k.body;
        // The detail carries the final sentence, whether it came from the server or from the
        // table.
        EXPECT_EQ(out.refused->message, k.want);
    }
}

// A 426 becomes a mismatch with both versions named only if the client knows its own identity and
// the body says what is needed. The server's own message is then left out in favour of the full
// sentence.
TEST_F(AnswersTest, UpgradeRequiredNamesTheVersion) {
    std::string body =
        R"({"error":{"code":"client_too_old","message":"Please update.","component":"desktop",)"
        R"("minimumVersion":"2.20.0","docsUrl":"https://get.example/desktop"}})";
    auto out = ask(client(), Script{.status = 426, .body = body});
    EXPECT_TRUE(out.mismatch);
    EXPECT_EQ(out.refused, nullptr);
    EXPECT_EQ(out.text, host() +
                            " needs Vantoro Desktop 2.20.0 or later; this one is 2.16.0. Nothing "
                            "was copied. Download the update: https://get.example/desktop");

    // Without an identity the server's own message, else the table.
    auto anonymous = *https_client(server->address(), "probe/1.0");
    // This client's identification text is not one of the known ones, so there is no version of
    // its own to compare and the 426 is treated as a plain refusal.
    out = ask(anonymous, Script{.status = 426, .body = body});
    ASSERT_NE(out.refused, nullptr);
    EXPECT_EQ(out.text, "Please update.");
    out = ask(anonymous, Script{.status = 426, .body = "{}"});
    EXPECT_EQ(out.text, host() + " refused: 426 Upgrade Required");
}

// A successful status is not enough: the body must hold exactly one JSON value. An empty body, a
// 204, HTML and two values in a row all give the same sentence, and no refusal detail, since the
// server did not refuse.
TEST_F(AnswersTest, UnreadableSuccessfulAnswers) {
    auto c = client();
    const std::string sentence = host() + " answered in a way this version does not understand";
    for (auto script :
         {Script{.status = 200, .body = ""}, Script{.status = 204},
          Script{.status = 200, .body = "<html></html>"}, Script{.status = 201, .body = "{} {}"}}) {
        auto out = ask(c, script);
        EXPECT_EQ(out.error.message(), sentence) << script.status << " " << script.body;
        EXPECT_EQ(out.refused, nullptr);
    }

    // A record of the wrong shape.
    server->script("/t", Script{.body = R"({"done":-1})"});
    // The body is valid JSON, but a count cannot be negative, so the record reader fails and the
    // sentence is the same as for unreadable text.
    auto answer = send(c, build_request(c, "GET", url("/t")));
    ASSERT_TRUE(answer);
    auto progress = check_response(c, std::move(*answer), read_checking_progress);
    ASSERT_FALSE(progress);
    EXPECT_EQ(progress.error().message(), sentence);

    // An unknown key is skipped, so a server may add fields without breaking older clients.
    server->script("/t", Script{.body = R"({"done":3,"total":10,"extra":[1]})"});
    answer = send(c, build_request(c, "GET", url("/t")));
    progress = check_response(c, std::move(*answer), read_checking_progress);
    ASSERT_TRUE(progress) << progress.error().to_string();
    EXPECT_EQ(progress->done, 3u);
    EXPECT_EQ(progress->total, 10u);
}

TEST_F(AnswersTest, BodyThatStallsAfterTheHeaders) {
    auto c = client();
    auto stalled = [&](uint16_t status) {
        // The headers and the first 5 bytes of the body arrive, then nothing more. Sending
        // therefore succeeds and the failure appears only when the body is read.
        server->script("/t", Script{.status = status,
                                    .body = R"({"error":{"message":"never seen"}})",
                                    .stall_after = 5});
        Request r = build_request(c, "GET", url("/t"));
        // The limit covers the body too; without it the read would hang on the stalled answer.
        set_timeout(r, std::chrono::milliseconds(400));
        auto answer = send(c, std::move(r));
        EXPECT_TRUE(answer) << answer.error().to_string();
        return check_response(c, std::move(*answer));
    };
    // A successful status: the body's time-out is an answer not understood,
    // not "took too long".
    auto ok = stalled(200);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), host() + " answered in a way this version does not understand");
    // The sentence does not mention the time-out, but the cause stays in the chain for callers
    // that look for it.
    EXPECT_NE(ok.error().find_detail<TimedOut>(), nullptr);
    // A refusal: the table alone decides.
    auto refused = stalled(500);
    ASSERT_FALSE(refused);
    // The message in the half-sent body cannot be used, so the status alone makes the sentence, as
    // with an empty body.
    EXPECT_EQ(refused.error().to_string(), host() + " refused: 500 Internal Server Error");
}

TEST_F(AnswersTest, UntrustedServerGetsTheCertificateSentence) {
    // With no added certificates the test server's own one has no known issuer. They are emptied
    // before the client is made.
    tls::set_added_certificates({});
    auto c = client();
    auto answer = send(c, build_request(c, "GET", url("/api/v1/version")));
    ASSERT_FALSE(answer);
    // The raw text is kept because the user's sentence must repeat it in brackets at its end.
    std::string failure = answer.error().to_string();
    std::string sentence = describe_transport_error(c, answer.error()).to_string();
    EXPECT_EQ(sentence, host() +
                            "'s security certificate could not be verified, so nothing was sent. "
                            "Ask the server's administrator to fix its certificate. If your "
                            "company uses its own certificate authority, add it to Vantoro: in "
                            "Vantoro Desktop's settings, or with --ca-file. (" +
                            failure + ")");
    // Makes sure the connection failed for the intended reason and not, say, because the server
    // was down.
    EXPECT_NE(failure.find("UnknownIssuer"), std::string::npos) << failure;
    // The failure comes during the TLS handshake, before any request is sent, which is what the
    // sentence promises.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AnswersTest, TransportSentences) {
    // The port was free a moment ago and nothing listens on it, so the connection is refused.
    uint16_t closed = *testserver::free_loopback_port();
    auto c = *https_client("https://127.0.0.1:" + std::to_string(closed));
    auto answer = send(c, build_request(c, "GET", c.address + "/api/v1/version"));
    ASSERT_FALSE(answer);
    std::string text = describe_transport_error(c, answer.error()).to_string();
    // A search limited to position 0 tests for a prefix. The text in brackets after it depends on
    // the system and is not compared.
    EXPECT_EQ(text.rfind("Could not reach 127.0.0.1:" + std::to_string(closed) +
                             ". Check your connection, then try again. (",
                         0),
              0u)
        << text;

    // A certificate problem wins over a time-out in the same chain.
    Error both = Error::with_detail("waited", TimedOut{}).context("bad certificate");
    // The only hint of a certificate in this chain is the added context text, while the time-out
    // is a typed detail; the certificate still decides the sentence.
    EXPECT_NE(describe_transport_error(c, both).to_string().find("security certificate"),
              std::string::npos);
    // A time-out reported by the operating system counts too, even without the typed detail.
    Error os_timeout = Error::os(ETIMEDOUT).context("connect");
    EXPECT_EQ(describe_transport_error(c, os_timeout).to_string(),
              c.host + " took too long to answer. Check your connection, then try again.");
}

// Unknown keys are skipped at both levels, and every known key inside the error object may be
// missing. The object itself is required and must not be null or repeated; its strings may not be
// null, numbers or repeated either.
TEST(Answers, ErrorBodyDecoding) {
    auto full = parse_error_body(
        R"({"other":[1,{"x":null}],"error":{"code":"c","message":"m","component":"cli",)"
        R"("minimumVersion":"1","docsUrl":"https://d","more":{}}})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->code, "c");
    EXPECT_EQ(full->message, "m");
    EXPECT_EQ(full->component, "cli");
    EXPECT_EQ(full->minimumVersion, "1");
    EXPECT_EQ(full->docsUrl, "https://d");
    EXPECT_TRUE(parse_error_body(R"({"error":{}})"));
    // The last entries cover text after the end, empty input and a byte that is not valid UTF-8.
    for (const char* bad :
         {R"({})", R"({"error":null})", R"({"error":{"code":null}})", R"({"error":{"code":1}})",
          R"({"error":{},"error":{}})", R"({"error":{"code":"a","code":"b"}})", R"([{}])",
          R"({"error":{}} x)", "", "\xFF"}) {
        EXPECT_FALSE(parse_error_body(bad)) << bad;
    }
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(203), "Non Authoritative Information");
    // Numbers without a phrase give an empty result; 306 is one of them although it lies among
    // known codes.
    EXPECT_FALSE(reason_phrase(306));
    EXPECT_FALSE(reason_phrase(600));
}
