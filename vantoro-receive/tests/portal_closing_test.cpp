/*
 * Tests the end of an upload through the receive portal, against a test portal that keeps its
 * files in a temporary folder. A code is redeemed for an upload token, the token obtains a ticket
 * for the planned files, finish_submission waits until those files have arrived, and poll_status
 * follows the scan of the resulting receipt. The tests write the files themselves instead of
 * transferring them, often from the hook of a fake clock so that they appear between two requests.
 * Some replace the portal's answers with scripted ones to reach refusals and malformed replies.
 */
#include <blake3.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/fake_pacer.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/planned_files.hpp"
#include "vantoro/receive/portal/closing.hpp"
#include "vantoro/receive/portal/limits.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::receive::testing {
namespace {

using testserver::DropBox;
using testserver::ReceivePortal;

std::string blake3_hex(std::string_view data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return hex_encode(out);
}

void write_file(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    // The folder has to exist first, because opening a stream does not create it. The stream is a
    // temporary, so the file is written out and closed before the function returns.
    std::ofstream(p, std::ios::binary) << data;
}

class PortalTest : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        // A folder of this run's own, gone afterwards, so runs leave nothing behind.
        root = std::filesystem::temp_directory_path() /
               ("vantoro-portal-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder of the same name may be left from an aborted
        // run. It has to go before the portal starts to use the path.
        std::filesystem::remove_all(root);
        portal = std::make_shared<ReceivePortal>(root);
        // The responder keeps its own share of the portal, so the portal stays alive for as long
        // as the server may call it.
        server->add_responder(
            [p = portal](const testserver::ReceivedRequest& r) { return p->answer(r); });
    }
    void TearDown() override {
        HttpsTest::TearDown();
        std::error_code ec;
        // With an error code passed in, a folder that cannot be removed does not throw out of the
        // teardown.
        std::filesystem::remove_all(root, ec);
    }

    Result<Redeemed> redeem(const std::string& code) {
        Request r = build_request(client(), "POST", url("/api/v1/receive/desktop/redeem"));
        // The code is placed between the quotes as it is, without escaping, so it must not contain
        // a quote or a backslash.
        set_json_body(r, "{\"code\":" + std::string("\"") + code + "\"}");
        return request_record(client(), std::move(r), read_redeemed);
    }
    Result<UploadTicket> ticket(const std::string& token,
                                const std::vector<engine::PlannedFile>& files) {
        Request r = build_request(client(), "POST", url("/api/v1/receive/desktop/ticket"));
        // The token from redeeming goes in a header, not in the body; the body just lists the
        // planned files.
        set_named_header(r, kUploadTokenHeader, token);
        set_json_body(r, json::Value::object({{"files", planned_files_to_json(files)}}));
        return request_record(client(), std::move(r), read_upload_ticket);
    }
    // A redeemed box with one planned file "a/b.txt" of 5 bytes; its token.
    std::string open_send(DropBox box = {}) {
        auto redeemed = redeem(portal->add_box(std::move(box)));
        // ASSERT_TRUE works only in functions that return void, and this one returns the token.
        EXPECT_TRUE(redeemed) << redeemed.error().to_string();
        const std::string token = redeemed->upload_token.value();
        auto t = ticket(token, {{"a/b.txt", 5}});
        EXPECT_TRUE(t) << t.error().to_string();
        return token;
    }
    size_t count(std::string_view path) const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path == path;
        return n;
    }
    // The script takes precedence over the portal's own answer for this path and stays until the
    // next call replaces it.
    void script_status(const std::string& body, uint16_t status = 200) {
        Script s;
        s.status = status;
        s.body = body;
        server->script("/api/v1/receive/desktop/status", s);
    }

    std::filesystem::path root;
    std::shared_ptr<ReceivePortal> portal;
};

constexpr std::string_view kFinish = "/api/v1/receive/desktop/finish";
constexpr std::string_view kStatus = "/api/v1/receive/desktop/status";

TEST_F(PortalTest, FinishWaitsWhileFilesAreStillArriving) {
    const std::string token = open_send();
    FakePace clock;
    // The file appears during the second sleep. The first two requests are therefore told that
    // files are still arriving, and the third one gets the receipt.
    clock.on_sleep = [&](size_t n) {
        if (n == 2) write_file(portal->submission_folder(token) / "a/b.txt", "hello");
    };
    auto receipt = finish_submission(client(), token, clock.pace());
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(clock.sleeps, (std::vector<Millis>{Millis(1000), Millis(1000)}));
    EXPECT_EQ(count(kFinish), 3u);
    ASSERT_EQ(receipt->files.size(), 1u);
    EXPECT_EQ(receipt->files[0].path, "a/b.txt");
    EXPECT_EQ(receipt->files[0].bytes, 5u);
    // The expected checksum is worked out here from the text itself, so it does not depend on the
    // value the portal computed.
    EXPECT_EQ(receipt->files[0].checksum, blake3_hex("hello"));
    EXPECT_EQ(receipt->scan_state, "clean");

    for (const auto& r : server->requests()) {
        if (r.path != kFinish) continue;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("x-vantoro-upload"), token);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, "{}");
    }
}

TEST_F(PortalTest, FinishEndsAtOnceOnAnyOtherRefusal) {
    const std::string token = open_send();
    struct Case {
        Script script;
        std::string sentence;
    };
    // A 409 alone is not enough to keep waiting: with the code "busy" it ends the call at once. A
    // refusal without a message gets the general sentence for its status, and a 200 with a
    // negative size counts as an answer that cannot be understood.
    const Case cases[] = {
        {testserver::refusal(409, "busy", "The portal is busy."), "The portal is busy."},
        {testserver::refusal(404, "", ""),
         "This link no longer works: it may have expired, been used, or been switched off. Ask "
         "the person who sent it for a new one."},
        {Script{200, R"({"files":[{"bytes":-1}]})"},
         host() + " answered in a way this version does not understand"},
    };
    for (const auto& c : cases) {
        server->script(std::string(kFinish), c.script);
        const size_t before = count(kFinish);
        FakePace clock;
        auto receipt = finish_submission(client(), token, clock.pace());
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error().message(), c.sentence);
        EXPECT_EQ(count(kFinish), before + 1);
        EXPECT_TRUE(clock.sleeps.empty());
    }
}

TEST_F(PortalTest, FinishGivesUpOnStillArrivingAfterAnHour) {
    const std::string token = open_send();
    FakePace clock;
    // Each wait of 1 s grows by 59 minutes. The second request falls at 59:01, still within the
    // hour, and the third at 118:02, when the refusal is returned.
    clock.on_sleep = [&](size_t) { clock.t += std::chrono::minutes(59); };
    auto receipt = finish_submission(client(), token, clock.pace());
    ASSERT_FALSE(receipt);
    const Refused* refused = receipt.error().find_detail<Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, "still_arriving");
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(count(kFinish), 3u);  // at 0, 60 and 120 minutes
}

TEST_F(PortalTest, StatusFollowsTheScanToItsVerdict) {
    DropBox box;
    // With one pending and one scanning poll, the status requests see pending, scanning and then
    // the verdict. The receipt from finishing is not counted among them.
    box.send.scanning = true;
    box.pending_polls = 1;
    box.scanning_polls = 1;
    box.verdict = "blocked";
    const std::string token = open_send(box);
    // The file is in place before finishing, so that call does not sleep and the clock records the
    // sleeps of the polling alone.
    write_file(portal->submission_folder(token) / "a/b.txt", "hello");
    FakePace clock;
    auto finished = finish_submission(client(), token, clock.pace());
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(finished->scan_state, "pending");

    const Receipt last = poll_status(client(), token, *finished, clock.pace());
    EXPECT_EQ(last.scan_state, "blocked");
    EXPECT_EQ(count(kStatus), 3u);  // pending, scanning, blocked
    // The 3 s wait comes before each request, the first included, so three polls mean three
    // sleeps.
    EXPECT_EQ(clock.sleeps, std::vector<Millis>(3, Millis(3000)));
    for (const auto& r : server->requests())
        if (r.path == kStatus) {
            EXPECT_EQ(r.header("x-vantoro-upload"), token);
        }
}

TEST_F(PortalTest, StatusPollingEdges) {
    Receipt pending;
    pending.scan_state = "pending";
    // Marks the receipt the caller passes in, so that it can be told apart from those the server
    // sends, "s" and "later".
    pending.submission_id = "first";

    // A final receipt comes back before any request.
    Receipt clean = pending;
    // Upper case shows that the state is compared without regard to case, and the comparison below
    // that the receipt comes back unchanged.
    clean.scan_state = "CLEAN";
    FakePace quiet;
    EXPECT_EQ(poll_status(client(), "t", clean, quiet.pace()), clean);
    EXPECT_EQ(count(kStatus), 0u);
    EXPECT_TRUE(quiet.sleeps.empty());

    // A status without a receipt, or with null, keeps the last one and polls on.
    FakePace clock;
    script_status("{}");
    // A sleep comes before its request, so a script set in sleep n is what poll n sees: poll 1
    // gets {}, poll 2 a null receipt and poll 3 the final one.
    clock.on_sleep = [&](size_t n) {
        if (n == 2) script_status(R"({"state":"x","receipt":null})");
        if (n == 3) script_status(R"({"receipt":{"submissionId":"s","scanState":"clean"}})");
    };
    const Receipt got = poll_status(client(), "t", pending, clock.pace());
    EXPECT_EQ(got.scan_state, "clean");
    EXPECT_EQ(got.submission_id, "s");
    EXPECT_EQ(count(kStatus), 3u);

    // An error ends the polling with the last receipt.
    script_status(R"({"error":{"message":"no"}})", 500);
    FakePace failing;
    // The 500 is not retried and not reported as an error; one request is made and the receipt
    // passed in comes back.
    EXPECT_EQ(poll_status(client(), "t", pending, failing.pace()), pending);
    EXPECT_EQ(count(kStatus), 4u);

    // A scan that never ends stops after 900 s of polling (each poll here
    // takes 30 s of the fake clock: the 3 s wait and 27 s more).
    script_status(R"({"receipt":{"submissionId":"later","scanState":"pending"}})");
    FakePace forever;
    // The hook adds to the 3 s the fake clock has already moved, and 30 polls of 30 s make exactly
    // 900 s.
    forever.on_sleep = [&](size_t) { forever.t += std::chrono::seconds(27); };
    const Receipt stopped = poll_status(client(), "t", pending, forever.pace());
    // The receipt returned is the latest one the server sent, not the one passed in as "first".
    EXPECT_EQ(stopped.submission_id, "later");
    EXPECT_EQ(stopped.scan_state, "pending");
    EXPECT_EQ(forever.sleeps.size(), 30u);
    EXPECT_EQ(count(kStatus), 4u + 30u);
}

TEST_F(PortalTest, PortalRefusals) {
    DropBox box;
    box.send.max_files = 1;
    box.send.name = "Tax papers";
    const std::string code = portal->add_box(box);
    auto first = redeem(code);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->send.name, "Tax papers");
    EXPECT_EQ(first->send.max_files, 1u);

    // A code can be redeemed once. The second try is refused, but the token from the first one
    // stays valid, as the requests below show.
    auto again = redeem(code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "This link no longer works: it may have expired, been used, or been switched off. "
              "Ask the person who sent it for a new one.");

    auto wrong = ticket("not-the-token", {{"a", 1}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "This link needs to be opened again from the page you were sent.");

    // One file more than max_files allows. The refusal does not use up the token, since the same
    // token gets a ticket for a single file right after.
    auto over = ticket(first->upload_token.value(), {{"a", 1}, {"b", 1}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "This link takes up to 1 file at a time, and 2 are chosen.");

    auto ok = ticket(first->upload_token.value(), {{"a", 1}});
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The ticket arrives as text, so it is parsed with the engine's own parser to show that a
    // transfer could read it and that it is meant for an upload.
    auto parsed = engine::parse_ticket(ok->ticket);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->v, 2);
    EXPECT_EQ(parsed->d, "upload");
}

}  // namespace
}  // namespace vantoro::receive::testing
