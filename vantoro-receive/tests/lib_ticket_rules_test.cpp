/*
 * Checks the rules behind ticket transfers that need no server: which errors are worth retrying,
 * how a Retry-After header is read, how JSON bodies are written, how an upload id becomes part of
 * a URL, and how large a download unit is. Each test feeds values straight into the functions and
 * compares the results.
 */
#include <gtest/gtest.h>

#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/https_retry.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/json_writer.hpp"

using namespace vantoro;
using namespace vantoro::receive;

namespace {

// The text matches no known sentence, so the verdict in the table has to come from the status in
// the detail.
Error refused(uint16_t status) {
    return Error::with_detail("refused text", Refused{status, "", "refused text"});
}

}  // namespace

// Of the refusals, 408, 429 and 500 to 599 may be retried. When a refusal and a peer error sit in
// one chain, the outer one decides: 503 around a peer error is retryable, a peer error around 503
// is not. Failures to create or write a local file are final, even when nested inside another
// error.
TEST(RetryRule, JudgesTheChainThenTheText) {
    struct Case {
        const char* name;
        Error error;
        bool retryable;
    } cases[] = {
        {"404", refused(404), false},
        {"409", refused(409), false},
        {"408", refused(408), true},
        {"429", refused(429), true},
        {"500", refused(500), true},
        {"599", refused(599), true},
        {"600", refused(600), false},
        {"refused outside a peer", refused(503).caused_by(Error::peer("receiver: full")), true},
        {"peer outside a refusal", Error::peer("sender: gone").caused_by(refused(503)), false},
        {"426 text", Error::with_detail("This version is too old", Mismatch{"x"}), true},
        {"transport", Error("Could not reach h. Check your connection, then try again."), true},
        {"local disk", Error("cannot create /x/y").caused_by(Error("disk full")), false},
        {"nested write", Error("outer").caused_by(Error("cannot write /p")), false},
        {"not understood",
         Error("h answered in a way this version does not understand").caused_by(Error("x")), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_retryable_https_error(c.error), c.retryable) << c.name;
    EXPECT_EQ(https_transfer_panicked().to_string(), "the HTTPS transfer stopped unexpectedly");
}

TEST(RetryAfter, NumericSecondsCappedAndFloored) {
    struct Case {
        const char* value;
        // Waits are held between 1 and 120 seconds. Blanks, tabs and one plus sign around the
        // digits are accepted, but a number too large to hold yields no wait instead of the cap.
        // The result counts milliseconds, so " +7\t" gives 7000.
        std::optional<long> seconds;
    } cases[] = {
        {"0", 1},
        {"600", 120},
        {"soon", std::nullopt},
        {" +7\t", 7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"3\x01", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = retry_after_wait(c.value);
        if (!c.seconds) {
            EXPECT_EQ(got, std::nullopt) << c.value;
        } else {
            ASSERT_TRUE(got) << c.value;
            EXPECT_EQ(got->count(), *c.seconds * 1000) << c.value;
        }
    }
}

TEST(RequestBodies, KeysGoOutInByteOrder) {
    // The client is needed just to build a request; nothing is sent to this address.
    auto client = https_client("https://127.0.0.1:9");
    ASSERT_TRUE(client);
    Request r = build_request(*client, "POST", "https://127.0.0.1:9/x");
    set_json_body(r, json::Value::object({{"reason", json::Value::string("paused")},
                                          {"lane", json::Value::unsigned_integer(7)}}));
    EXPECT_EQ(r.body(), R"({"lane":7,"reason":"paused"})");

    set_json_body(r, upload_create_body("a.txt", 10, 1'700'000'000'000'000'000));
    EXPECT_EQ(r.body(), R"({"fingerprint":"10-1700000000000000000","path":"a.txt","size":10})");
    // An empty path leaves its key out, and a time before the epoch counts as 0, so size 0 and
    // time -5 give the fingerprint 0-0.
    set_json_body(r, upload_create_body("", 0, -5));
    EXPECT_EQ(r.body(), R"({"fingerprint":"0-0","size":0})");
}

TEST(UploadId, OnePathSegment) {
    EXPECT_EQ(upload_id_segment(""), std::nullopt);
    EXPECT_EQ(upload_id_segment("."), std::nullopt);
    EXPECT_EQ(upload_id_segment(".."), std::nullopt);
    EXPECT_EQ(upload_id_segment("u-1_a.b~"), "u-1_a.b~");
    // The slash is escaped, so the dots cannot act as a step up and the id stays a single segment.
    EXPECT_EQ(upload_id_segment("../x"), "..%2Fx");
    EXPECT_EQ(upload_id_segment("a b?#%\xff"), "a%20b%3F%23%25%FF");
}

TEST(DownloadUnit, EighthOfALaneWithin1And8MiB) {
    constexpr uint64_t MiB = 1 << 20;
    EXPECT_EQ(download_unit(10 * MiB, 4), MiB);
    // 64 MiB over 2 lanes is 32 MiB each, and an eighth of that is 4 MiB. The 10 MiB case comes to
    // about 0.3 MiB and is raised to 1. Zero lanes must not lead to a division by zero.
    EXPECT_EQ(download_unit(64 * MiB, 2), 4 * MiB);
    EXPECT_EQ(download_unit(1024 * MiB, 4), 8 * MiB);
    EXPECT_EQ(download_unit(0, 0), MiB);
    EXPECT_EQ(download_unit(UINT64_MAX, 1), 8 * MiB);
}
