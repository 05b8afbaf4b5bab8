/*
 * Runs the calls a receiver makes about a ticket against a scripted local HTTPS server: clash
 * checks, remote-file checks, the waits for checksums, the placed report, replacements and lane
 * outcomes. The fixture points one ticket at that server, and each test scripts answers for an
 * endpoint, makes the call, then compares the result with the requests the server recorded. A
 * scripted answer stands until it is replaced, while queued ones are used up first. The record of
 * requests grows through a test, so the tables note its length before each case and compare the
 * difference. Waiting runs on a fake pace that records the sleeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_pacer.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/receive/clashes.hpp"
#include "vantoro/receive/outcome_report.hpp"
#include "vantoro/receive/placement.hpp"
#include "vantoro/receive/remote_file.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::receive::testing {
namespace {

const std::string kApi = "/api/v1/transfers/ticket/";

// The total is fixed at 100, which the wait test relies on when it checks the first total
// reported. For 5 the body reads {"file":{"bytes":9,"checking":{"done":5,"total":100}}}.
std::string progress_body(uint64_t done) {
    return R"({"file":{"bytes":9,"checking":{"done":)" + std::to_string(done) +
           R"(,"total":100}}})";
}

class ServerChecksTest : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        // The base SetUp has to come before this, because the server's port is read here. Calls
        // that take no client, such as report_lane_outcome, reach the server through this address.
        ticket.h = "127.0.0.1:" + std::to_string(server->port());
        ticket.s = "sesame";
        // Two lanes, so the expected bodies can show that the first one, 41, is the lane that is
        // sent.
        ticket.i = {41, 42};
    }
    // Picks out the requests whose path is exactly this endpoint, in recorded order. They are
    // copies, so a list taken earlier does not grow when more requests are made.
    std::vector<testserver::ReceivedRequest> sent(const std::string& endpoint) const {
        std::vector<testserver::ReceivedRequest> out;
        for (auto& r : server->requests())
            if (r.path == kApi + endpoint) out.push_back(r);
        return out;
    }
    engine::Ticket ticket;
};

// The two readers differ at the top level: "clashes" has to be present as an array, while "file"
// may be missing or null. Inside an entry, null is accepted for bytes, checksum, checking and
// arriving, but not for folder, path or the "done" within arriving. Unknown keys are skipped,
// whereas a repeated key or text after the document makes it unreadable.
TEST(ServerCheckRecords, StrictTypesLenientKeys) {
    struct Case {
        const char* body;
        bool readable;
    };
    const Case found_cases[] = {
        {R"({"clashes":[]})", true},
        {R"({})", false},
        {R"({"clashes":null})", false},
        {R"({"clashes":[{"path":"a","x":{"y":1},"arriving":{"done":1,"z":[]}}],"more":1})", true},
        {R"({"clashes":[{"folder":null}]})", false},
        {R"({"clashes":[{"path":null}]})", false},
        {R"({"clashes":[{"arriving":{"done":null}}]})", false},
        {R"({"clashes":[{"bytes":-1}]})", false},
        {R"({"clashes":[{"bytes":1.5}]})", false},
        {R"({"clashes":[{"bytes":null,"checksum":null,"checking":null,"arriving":null}]})", true},
        {R"({"clashes":[{"path":"a","path":"b"}]})", false},
        {R"({"clashes":[]} x)", false},
    };
    for (const auto& c : found_cases) {
        auto r = json::read_document(c.body, read_found);
        EXPECT_EQ(r.has_value(), c.readable) << c.body;
    }
    const Case file_cases[] = {
        {R"({"file":null})", true},
        {R"({})", true},
        {R"({"file":{}})", true},
        {R"({"file":{"bytes":1.5}})", false},
        {R"({"file":{"bytes":-1}})", false},
        {R"({"file":{"checksum":7}})", false},
        {R"({"file":{"checking":{"done":-1}}})", false},
        {R"({"file":{"u":1,"checking":{"done":2,"v":"w"}},"x":[1]})", true},
    };
    for (const auto& c : file_cases) {
        auto r = json::read_document(c.body, read_remote_file_answer);
        EXPECT_EQ(r.has_value(), c.readable) << c.body;
    }

    // An entry with only a path: everything else empty.
    auto only_path = json::read_document(R"({"clashes":[{"path":"a/b"}]})", read_found);
    ASSERT_TRUE(only_path);
    const Clash& c = only_path->clashes.at(0);
    EXPECT_EQ(c.path, "a/b");
    EXPECT_FALSE(c.folder || c.bytes || c.modified_at || c.checksum || c.checking ||
                 c.checksum_unavailable || c.arriving);
    // "file": {} is a file about which nothing is known, not no file.
    auto empty = json::read_document(R"({"file":{}})", read_remote_file_answer);
    // Two levels are tested here: the outer one says that the document could be read, the inner
    // one that it describes a file. The {} document below passes the first and not the second.
    ASSERT_TRUE(empty && *empty);
    EXPECT_FALSE((*empty)->bytes || (*empty)->checksum || (*empty)->checking);
    auto none = json::read_document(R"({})", read_remote_file_answer);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(ServerChecksTest, RequestBodiesNameTheLaneAndWhetherChecksumsAreWanted) {
    server->script(kApi + "clashes", Script{.body = R"({"clashes":[{"path":"b","bytes":3}]})"});
    server->script(kApi + "file", Script{.body = R"({"file":null})"});
    // The last size is the largest 64-bit value. It has to reach the body digit for digit, which a
    // detour through a double would not allow.
    const std::vector<PlannedFile> files{{"b", 3}, {"a/c", 0}, {"d", 18446744073709551615u}};
    // Passing false writes "checksum":false into the body, while passing true leaves the key out,
    // as the second request of each pair shows.
    auto plain = check_clashes(client(), ticket, files, false);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->clashes.at(0).bytes, 3u);
    ASSERT_TRUE(check_clashes(client(), ticket, {}, true));
    ASSERT_TRUE(remote_file(client(), ticket, 0, false));
    ASSERT_TRUE(remote_file(client(), ticket, 5, true));

    auto clashes = sent("clashes");
    ASSERT_EQ(clashes.size(), 2u);
    EXPECT_EQ(clashes[0].body,
              R"({"checksum":false,"files":[{"bytes":3,"path":"b"},{"bytes":0,"path":"a/c"},)"
              R"({"bytes":18446744073709551615,"path":"d"}],"lane":41})");
    EXPECT_EQ(clashes[1].body, R"({"files":[],"lane":41})");
    EXPECT_EQ(clashes[0].header("x-vantoro-ticket"), "sesame");
    auto file = sent("file");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].body, R"({"bytes":0,"checksum":false,"lane":41})");
    EXPECT_EQ(file[1].body, R"({"bytes":5,"lane":41})");

    // Without a lane the call fails before anything is sent, so the count of file requests stays
    // at 2.
    engine::Ticket laneless = ticket;
    laneless.i.clear();
    EXPECT_EQ(remote_file(client(), laneless, 1, false).error().to_string(),
              "the ticket names no lane");
    EXPECT_EQ(sent("file").size(), 2u);
}

// Both waits share their rules; each case runs on the remote-file wait and
// on the clash wait with the same "done" values.
TEST_F(ServerChecksTest, WaitsForChecksumsOnMadeUpTime) {
    struct Case {
        const char* name;
        std::vector<std::string> done;  // "" settled, "!" refused; the last one stands
        bool stop_at_once;
        size_t requests;
        bool error;
    };
    // The limit runs from the last change, one request per second. A value stuck at 5 takes the
    // first request and 30 more, 31 in all; with 1 and then 2 the count starts again at the second
    // request, giving 32.
    const Case cases[] = {
        {"settled at once", {""}, false, 1, false},
        {"callback says stop", {"5"}, true, 1, false},
        {"30 s without progress", {"5"}, false, 31, false},
        {"growing, then settled", {"1", "2", "3", "4", ""}, false, 5, false},
        {"stuck after growing", {"1", "2"}, false, 32, false},
        {"a fall counts as progress", {"9", "3", "3", ""}, false, 4, false},
        {"fails on the third pass", {"1", "2", "!"}, false, 3, true},
    };
    for (bool clashes : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (clashes ? " (clashes)" : " (file)"));
            const std::string path = kApi + (clashes ? "clashes" : "file");
            // For clashes the progress is spread over two entries, one of them written as an array
            // [done, total]. With d as 5 the sums are 5 + 0 done and 60 + 40 total, so both kinds
            // of wait report 5 of 100.
            auto body = [&](const std::string& d) {
                if (clashes) {
                    if (d.empty())
                        return std::string(R"({"clashes":[{"path":"a","checksum":"ff"}]})");
                    // Two entries still checking: their sums are reported.
                    return R"({"clashes":[{"path":"a","checking":{"done":)" + d +
                           R"(,"total":60}},{"path":"b","checking":[0,40]},{"path":"c"}]})";
                }
                return d.empty() ? std::string(R"({"file":{"checksum":"ff"}})")
                                 : progress_body(std::stoull(d));
            };
            auto script = [&](const std::string& d) {
                return d == "!" ? Script{.status = 503} : Script{.body = body(d)};
            };
            // The last step becomes the standing answer and the earlier ones are queued ahead of
            // it. For {"1", "2", "!"} the server gives 1, then 2, then 503 for as long as it is
            // asked.
            server->script(path, script(c.done.back()));
            for (size_t i = 0; i + 1 < c.done.size(); ++i)
                server->queue_fault(path, script(c.done[i]));
            const size_t before = sent(clashes ? "clashes" : "file").size();

            FakePace fake;
            std::vector<std::pair<uint64_t, uint64_t>> seen;
            // Returning false ends the wait, so in the stop case the first progress report is also
            // the last and no sleep follows.
            auto progress = [&](uint64_t done, uint64_t total) {
                seen.emplace_back(done, total);
                return !c.stop_at_once;
            };
            bool failed = false;
            if (clashes) {
                auto r = wait_for_clashes(client(), ticket, {{"a", 1}}, progress, fake.pace());
                failed = !r;
                // Selects the cases that gave up while the server was still checking. Running out
                // of patience is not an error: the last answer comes back with its checking field
                // still set.
                if (r && c.requests > 1 && c.done.back() != "") {
                    EXPECT_TRUE(r->clashes.at(0).checking);  // returned as it came
                }
            } else {
                auto r = wait_for_remote_file(client(), ticket, 1, progress, fake.pace());
                failed = !r;
                if (failed) {
                    EXPECT_EQ(r.error().to_string(),
                              host() + " is busy. Try again in a few minutes.");
                }
            }
            EXPECT_EQ(failed, c.error);
            EXPECT_EQ(sent(clashes ? "clashes" : "file").size() - before, c.requests);
            // Sleeps lie between requests, with none after the last one, whether the wait settled,
            // was stopped, gave up or failed.
            const size_t sleeps = c.requests - 1;
            EXPECT_EQ(fake.sleeps, std::vector<Millis>(sleeps, Millis(1000)));
            if (!seen.empty()) {
                EXPECT_EQ(seen.front().second, 100u);
            }
            // An answer that is already settled has no progress to show, so the callback must not
            // have been called.
            if (c.done.front() == "") {
                EXPECT_TRUE(seen.empty());
            }
        }
    }
}

TEST_F(ServerChecksTest, PlacedIsAskedWhileTheServerIsPlacing) {
    struct Case {
        const char* name;
        std::vector<Script> answers;  // the last one stands
        size_t requests;
        size_t sleeps;
        std::vector<Renamed> renamed;
        bool error;
    };
    // This answer carries a rename on purpose. The cases that use it expect an empty list, so
    // renames sent while placing is still true must not end up in the result.
    const Script placing{.body = R"({"placing":true,"renamed":[{"path":"x","savedAs":"y"}]})"};
    // A sleep follows each answer that says placing, even the tenth, so asking for good costs 10
    // requests and 10 sleeps and still succeeds with no renames. A missing savedAs becomes an
    // empty name, and 404 counts as nothing to report, whereas 503 is an error.
    const Case cases[] = {
        {"at once", {Script{.body = "{}"}}, 1, 0, {}, false},
        {"three times placing",
         {placing, placing, placing, Script{.body = R"({"placing":false,"renamed":[]})"}},
         4,
         3,
         {},
         false},
        {"placing for good", {placing}, 10, 10, {}, false},
        {"renamed, savedAs missing",
         {Script{.body = R"({"renamed":[{"path":"a.txt","savedAs":"a (1).txt"},{"path":"b"}]})"}},
         1,
         0,
         {{"a.txt", "a (1).txt"}, {"b", ""}},
         false},
        {"nothing to report", {Script{.status = 404}}, 1, 0, {}, false},
        {"busy", {Script{.status = 503}}, 1, 0, {}, true},
    };
    const std::string path = kApi + "placed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->script(path, c.answers.back());
        for (size_t i = 0; i + 1 < c.answers.size(); ++i) server->queue_fault(path, c.answers[i]);
        const size_t before = sent("placed").size();
        FakePace fake;
        // Takes just the ticket's secret, not the whole ticket, so no lane is named and the body
        // is an empty object.
        auto r = report_placed(client(), ticket.s, fake.pace());
        EXPECT_EQ(!r, c.error);
        if (r) {
            EXPECT_EQ(*r, c.renamed);
        } else {
            EXPECT_EQ(r.error().to_string(), host() + " is busy. Try again in a few minutes.");
        }
        auto asked = sent("placed");
        EXPECT_EQ(asked.size() - before, c.requests);
        EXPECT_EQ(asked.back().body, "{}");
        EXPECT_EQ(fake.sleeps, std::vector<Millis>(c.sleeps, Millis(1000)));
    }
}

TEST_F(ServerChecksTest, ReplaceFallsBackToOnePathAtATime) {
    const std::string path = kApi + "replace";
    server->script(path, Script{.body = R"({"replacing":1})"});
    auto two = replace_files(client(), ticket, {"b/one", "a"});
    ASSERT_TRUE(two) << two.error().to_string();
    EXPECT_EQ(sent("replace").back().body, R"({"lane":41,"paths":["b/one","a"]})");
    // The count in the answer has to be a whole number that is not negative; a missing one is
    // refused too, although the status is 200.
    for (const char* bad : {R"({"replacing":-1})", "{}", R"({"replacing":1.5})"}) {
        server->queue_fault(path, Script{.body = bad});
        EXPECT_FALSE(replace_files(client(), ticket, {"a"})) << bad;
    }

    // The batch fails, then only the second single request does.
    server->queue_fault(path, Script{.status = 500});
    // This answers the single request for p1, and the 409 after it meets p2. The queue is then
    // empty, so p3 gets the standing answer from the top of the test.
    server->queue_fault(path, Script{.body = R"({"replacing":1})"});
    server->queue_fault(path, Script{.status = 409});
    const size_t before = sent("replace").size();
    // The return value lists the paths that could not be replaced. Four requests are made: the
    // batch, p1, p2 and p3, so the failure of p2 does not keep p3 from being tried.
    EXPECT_EQ(request_replacements(client(), ticket, {"p1", "p2", "p3"}),
              std::vector<std::string>{"p2"});
    auto asked = sent("replace");
    ASSERT_EQ(asked.size() - before, 4u);
    EXPECT_EQ(asked[before + 3].body, R"({"lane":41,"paths":["p3"]})");
    // An empty list makes no request at all, not even an empty batch.
    EXPECT_TRUE(request_replacements(client(), ticket, {}).empty());
    EXPECT_EQ(sent("replace").size(), asked.size());
}

TEST_F(ServerChecksTest, OutcomeReportsGoOutAndFailQuietly) {
    const std::string path = kApi + "outcome";
    server->script(path, Script{.body = "{}"});
    // The call gives nothing back to check, so the test looks at what the server received. The 404
    // and 503 that follow must neither throw nor bring a second attempt: three reports leave
    // exactly three requests.
    report_lane_outcome(ticket, "skipped", 1048576);
    server->script(path, Script{.status = 404});
    report_lane_outcome(ticket, "queued", 0);
    server->script(path, Script{.status = 503});
    report_lane_outcome(ticket, "cancelled", 0);
    auto asked = sent("outcome");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].body, R"({"bytes":1048576,"lane":41,"outcome":"skipped"})");
    EXPECT_EQ(asked[0].header("x-vantoro-ticket"), "sesame");

    // No answer at all: nothing to wait for, nothing printed.
    engine::Ticket nowhere = ticket;
    nowhere.h = "127.0.0.1:1";
    ::testing::internal::CaptureStderr();
    report_lane_outcome(nowhere, "waiting", 0);
    // A text that cannot be parsed as a ticket has to be dropped just as quietly as a report to an
    // address that does not answer.
    start_lane_outcome_report("not a ticket", "waiting", 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vantoro::receive::testing
