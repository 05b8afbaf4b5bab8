/*
 * Exercises the preparation of delta transfers against a test server, from the small records up to
 * whole downloads and uploads. The record tests need no server; the others admit a ticket, place
 * an old and a new file on the two sides, prepare, and then compare the reused byte count, the
 * reported steps and the requests the server saw. Two tests go on to run the real transfer, to
 * show that it sends only what the preparation left over. Waiting runs on a fake pace where
 * retries are checked, so half a minute of polling costs no real time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_pacer.hpp"
#include "support/ticket_fixture.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/delta/delta.hpp"
#include "vantoro/receive/delta/manifest.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::receive::testing {
namespace {

namespace fs = std::filesystem;
using engine::StepKind;
using testserver::ManifestScript;

// Twice the 8 MiB (8,388,608 bytes) at which comparing starts, as the small-file test below shows.
constexpr size_t kBig = 16u << 20;
const std::string kApi = "/api/v1/transfers/ticket/";

// `base` (16 MiB) changed in the middle of four of its MiBs, far from every
// MiB boundary, so each change touches one 1 MiB upload part.
std::vector<uint8_t> changed(std::vector<uint8_t> base, uint64_t seed) {
    for (size_t mib : {0, 5, 8, 15}) {
        // For MiB 5 this gives 5 * 1,048,576 + 524,288 = 5,767,168, the exact middle of that MiB.
        const size_t at = mib * (1u << 20) + (1u << 19);
        // The seed moves on with each round, so the four patches differ from one another; a
        // caller's seed of 50 uses 50 to 53.
        auto noise = random_bytes(512, seed++);
        std::copy(noise.begin(), noise.end(), base.begin() + static_cast<ptrdiff_t>(at));
    }
    return base;
}

// One progress report, with equality so that whole sequences can be compared at once.
struct Step {
    StepKind kind;
    uint64_t done;
    uint64_t total;
    bool operator==(const Step&) const = default;
};

class DeltaTest : public TicketTest {
  protected:
    // The secret doubles as the name under which the test admits its ticket. The single lane 9
    // shows up again as lane=9 in the seed request.
    engine::Ticket ticket_for(const std::string& secret) const {
        engine::Ticket t;
        t.h = host();
        t.s = secret;
        t.i = {9};
        return t;
    }
    // The callback writes into this fixture, so it must not outlive the test. It appends without
    // clearing; a test that looks at a second run clears the steps first.
    engine::StepReport recorder() {
        return [this](StepKind k, uint64_t done, uint64_t total) {
            steps.push_back({k, done, total});
            return true;
        };
    }
    std::vector<Step> steps;
};

// The whole text must be one decimal number that fits a signed 64-bit value, with an optional
// sign. A space or tab, a trailing letter or a sign alone gives no value, and so does
// 9223372036854775808, one above the maximum.
TEST(DeltaRecords, MtimeHeader) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"1765000000", 1765000000},
        {"+42", 42},
        {"-0", 0},
        {"-17", -17},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"", std::nullopt},
        {"\t5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_mtime_header(c.text), c.value) << c.text;
}

// Missing keys keep their defaults and unknown keys are skipped, but null is accepted only for the
// reused count, not for the step or the counts. A record may also come as an array, read by
// position. Negative or fractional counts and a repeated key refuse the whole record.
TEST(DeltaRecords, SeedAnswer) {
    struct Case {
        const char* body;
        std::optional<SeedAnswer> answer;
    };
    const Case cases[] = {
        {R"({"reused":0})", SeedAnswer{0, "", 0, 0}},
        {R"({"reused":null,"step":"copy","checking":{"done":5,"total":9}})",
         SeedAnswer{std::nullopt, "copy", 5, 9}},
        {R"({})", SeedAnswer{}},
        {R"([null,"Copy",[1,2]])", SeedAnswer{std::nullopt, "Copy", 1, 2}},
        {R"({"step":"copying","other":{"x":1}})", SeedAnswer{std::nullopt, "copying", 0, 0}},
        {R"({"reused":-1})", std::nullopt},
        {R"({"reused":1.5})", std::nullopt},
        {R"({"step":null})", std::nullopt},
        {R"({"checking":null})", std::nullopt},
        {R"({"reused":1,"reused":2})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = json::read_document(c.body, read_seed_answer);
        // Every parse error is folded into an empty optional, so the table tells success from
        // failure and not one error from another.
        EXPECT_EQ(r ? std::optional<SeedAnswer>(*r) : std::nullopt, c.answer) << c.body;
    }
}

TEST_F(DeltaTest, SeedExchangeOnMadeUpTime) {
    api->admit(ApiTicket{"seed", true, served.path()});
    const auto t = ticket_for("seed");
    engine::delta::ChunkList list;
    list.size = 5;
    list.target = 65'536;
    // The list is consistent in itself: one chunk of 5 bytes for a size of 5.
    list.entries = {{{1}, 5}};
    const std::string path = kApi + "seed";
    // Queues the answers in order on the seed path and runs one exchange. The fake pace is passed
    // by reference so that the caller can inspect the sleeps afterwards.
    auto ask = [&](std::vector<Script> answers, FakePace& fake) {
        for (auto& a : answers) server->queue_fault(path, a);
        steps.clear();
        return seed_until_settled(client(), t, list, 946684799, recorder(), fake.pace());
    };
    // Counted before the first exchange, so that it can be shown to have made exactly one request.
    const auto before = requests_to("seed").size();
    {
        FakePace fake;
        auto r = ask({Script{.body = R"({"reused":0})"}}, fake);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, 0u);
        // An answer with a reused count settles the exchange at once, even when the count is 0.
        EXPECT_TRUE(fake.sleeps.empty());
        auto sent = requests_to("seed");
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().query, "lane=9&mtime=946684799&progress=1");
        EXPECT_EQ(sent.back().header("Content-Type"), "application/octet-stream");
        auto written = engine::delta::write_chunk_list(list);
        EXPECT_EQ(sent.back().body, std::string(written.begin(), written.end()));
    }
    {
        FakePace fake;
        auto r =
            ask({Script{.body = R"({"reused":null,"step":"copy","checking":{"done":5,"total":9}})"},
                 Script{.body = R"({"step":"Copy"})"}, Script{.body = R"({"step":"copying"})"},
                 Script{.body = "{}"}, Script{.body = R"({"reused":7})"}},
                fake);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, 7u);
        // Of the five answers, the one with step copy and counts becomes a Reuse step of 5 of 9;
        // the next three carry no counts and become Server steps with zeros. The last one settles
        // the exchange and reports no step.
        EXPECT_EQ(steps, (std::vector<Step>{{StepKind::Reuse, 5, 9},
                                            {StepKind::Server, 0, 0},
                                            {StepKind::Server, 0, 0},
                                            {StepKind::Server, 0, 0}}));
        // One sleep between each two of the five requests, so four in all.
        EXPECT_EQ(fake.sleeps, std::vector<Millis>(4, Millis(500)));
        // The chunk list goes out with the first request; the later ones only ask again, with an
        // empty body.
        EXPECT_EQ(requests_to("seed").back().body, "");
    }
    {
        // An empty 204 is no answer this version understands.
        FakePace fake;
        auto r = ask({Script{.status = 204}}, fake);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  host() + " answered in a way this version does not understand");
    }
    {
        // A server that never settles is given up after 30 s without change.
        api->set_seed_stuck(true);
        // Nothing is queued this time, so the server's own stuck answer comes back on every
        // request.
        FakePace fake;
        const auto at = requests_to("seed").size();
        auto r = ask({}, fake);
        // Giving up is not an error: the result is a success with nothing reused, so the transfer
        // can still go ahead in full.
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, 0u);
        // 30 s at 500 ms a sleep makes 60 sleeps, with one request before the first and one after
        // each.
        EXPECT_EQ(requests_to("seed").size() - at, 61u);
        EXPECT_EQ(fake.sleeps.size(), 60u);
        api->set_seed_stuck(false);
    }
}

TEST_F(DeltaTest, DownloadLeavesAPlanAndFetchesOnlyTheRest) {
    const auto old_bytes = random_bytes(kBig, 1);
    // The server holds the changed file and the local side the old one, so the local copy is what
    // can be reused.
    write_file(served / "new.bin", changed(old_bytes, 50));
    write_file(local / "new.bin", old_bytes);
    api->admit(ApiTicket{"down", false, served / "new.bin"});
    const auto t = ticket_for("down");

    auto prep = https_delta_download(client(), t, local / "new.bin", std::nullopt, recorder());
    ASSERT_TRUE(prep) << prep.error().to_string();
    ASSERT_TRUE(prep->list);
    EXPECT_EQ(prep->list->size, kBig);
    // Chunks touched by the four 512-byte patches are lost as a whole, so the exact figure depends
    // on where chunks end. The test asks only for more than nine tenths and less than all.
    EXPECT_GT(prep->reused, kBig * 9 / 10);
    EXPECT_LT(prep->reused, kBig);
    EXPECT_FALSE(prep->fresh);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), (Step{StepKind::Server, 0, 0}));
    EXPECT_EQ(steps.back(), (Step{StepKind::Compare, kBig, kBig}));
    const fs::path part = *engine::part_file_path(local / "new.bin");
    // The plan lies beside the part file, which is how the download below finds it without being
    // handed anything from the preparation.
    ASSERT_TRUE(fs::exists(engine::seed_path(part)));

    // The download copies the plan's runs and fetches only what changed.
    struct stat st{};
    // The download entry has to carry the served file's own modification time and size, so they
    // are taken from the file itself.
    ASSERT_EQ(::stat((served / "new.bin").c_str(), &st), 0);
    std::atomic<bool> stop{false};
    auto end = ticket_download(client(), "down",
                               {DownloadEntry{st.st_mtim.tv_sec, "", local / "new.bin", kBig}}, 2,
                               stop, {});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_TRUE(end->completed);
    // An exact match: each byte was either copied from the old file or fetched, none of them
    // twice.
    EXPECT_EQ(api->content_bytes("down"), kBig - prep->reused);
    EXPECT_EQ(b3sum(local / "new.bin"), b3sum(served / "new.bin"));

    // A kept list of another target is ignored and the copy is read again;
    // one that fits is used as it stands (these entries match nothing).
    engine::delta::ChunkList bogus = *prep->list;
    // One flipped bit in each id leaves sizes and count as they were but makes every chunk
    // unknown.
    for (auto& e : bogus.entries) e.id[0] ^= 1;
    bogus.target *= 2;
    auto again = https_delta_download(client(), t, local / "new.bin", bogus, recorder());
    ASSERT_TRUE(again) << again.error().to_string();
    // After the download both files are equal, so reading the local copy again finds all 16 MiB. A
    // count of 0 here would mean that the list with the doubled target had been used.
    EXPECT_EQ(again->reused, kBig);
    bogus.target = prep->list->target;
    steps.clear();
    again = https_delta_download(client(), t, local / "new.bin", bogus, recorder());
    ASSERT_TRUE(again) << again.error().to_string();
    // With the target restored the list fits and is believed, so nothing matches although the
    // files are equal. That shows the local file was not chunked again.
    EXPECT_EQ(again->reused, 0u);
    EXPECT_EQ(steps.back(), (Step{StepKind::Compare, kBig, kBig}));
}

// A 202 means the manifest is still being made and its number tells how far it is. Polling goes on
// while that number moves and ends after 30 s without change. Answers 204, 404 and 405 mean
// carrying on without a plan, while 403 and a 200 without a file time are errors.
TEST_F(DeltaTest, ManifestAnswersAndWaits) {
    const auto bytes = random_bytes(kBig, 2);
    write_file(served / "f.bin", bytes);
    write_file(local / "f.bin", bytes);
    api->admit(ApiTicket{"m", false, served / "f.bin"});
    const auto t = ticket_for("m");
    const fs::path seed = engine::seed_path(*engine::part_file_path(local / "f.bin"));
    struct Case {
        const char* name;
        std::vector<ManifestScript> scripts;
        size_t requests;
        bool planned;
        std::string error;
    };
    const Case cases[] = {
        {"growing done", {{202, 1}, {202, 2}, {202, 3}}, 4, true, ""},
        {"stuck done", std::vector<ManifestScript>(40, {202, 7}), 31, false, ""},
        {"no manifest", {{204}}, 1, false, ""},
        {"404", {{404}}, 1, false, ""},
        {"405", {{405}}, 1, false, ""},
        {"403",
         {{403}},
         1,
         false,
         "This link needs to be opened again from the page you were sent."},
        {"bad time", {{200}}, 1, false, "the server did not say when its file was changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plan left by an earlier case would otherwise pass for one made by this case.
        fs::remove(seed);
        // Once the scripts run out the server answers for real, which is the fourth request of the
        // growing case. The stuck case uses 31 of its 40, and the loop at the end fetches the
        // other 9 away.
        for (const auto& s : c.scripts) api->queue_manifest(s);
        const size_t before = requests_to("manifest").size();
        FakePace fake;
        steps.clear();
        auto prep = https_delta_download(client(), t, local / "f.bin", std::nullopt, recorder(),
                                         fake.pace());
        EXPECT_EQ(requests_to("manifest").size() - before, c.requests);
        // A sleep of 1 s lies between requests and none follows the last, so 31 requests make 30
        // sleeps. Each case must expect at least one request, as the subtraction is unsigned.
        EXPECT_EQ(fake.sleeps, std::vector<Millis>(c.requests - 1, Millis(1000)));
        if (!c.error.empty()) {
            ASSERT_FALSE(prep);
            EXPECT_EQ(prep.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(prep) << prep.error().to_string();
            EXPECT_EQ(fs::exists(seed), c.planned);
            EXPECT_EQ(prep->reused, c.planned ? kBig : 0);
        }
        // Leave no scripts behind for the next case.
        while (requests_to("manifest").size() - before < c.scripts.size())
            (void)fetch_manifest(client(), t);
    }
}

TEST_F(DeltaTest, SmallFilesAreNeverCompared) {
    // The served file is one byte below 8 MiB and the local one exactly at it. The local size
    // alone allows the request; the server's size then rules out a plan.
    write_file(served / "s.bin", random_bytes(8'388'607, 3));
    write_file(local / "s.bin", random_bytes(8'388'608, 3));
    api->admit(ApiTicket{"small", false, served / "s.bin"});
    auto prep = https_delta_download(client(), ticket_for("small"), local / "s.bin", std::nullopt,
                                     recorder());
    ASSERT_TRUE(prep) << prep.error().to_string();
    ASSERT_TRUE(prep->list);  // the server's file is too small: its list, no plan
    EXPECT_EQ(prep->reused, 0u);
    EXPECT_FALSE(fs::exists(engine::seed_path(*engine::part_file_path(local / "s.bin"))));

    write_file(local / "s.bin", random_bytes(8'388'607, 3));
    // From here on both sides are too small. The count covers requests to every path, so not even
    // a warm-up may go out.
    const size_t before = server->requests().size();
    prep = https_delta_download(client(), ticket_for("small"), local / "s.bin", std::nullopt,
                                recorder());
    ASSERT_TRUE(prep);
    EXPECT_FALSE(prep->list);
    EXPECT_EQ(server->requests().size(), before);

    prep = https_delta_upload(client(), ticket_for("small"), local / "s.bin", std::nullopt,
                              recorder());
    ASSERT_TRUE(prep);
    EXPECT_FALSE(prep->list);
    EXPECT_EQ(server->requests().size(), before);
}

TEST_F(DeltaTest, UploadLetsTheServerBuildFromItsCopy) {
    const auto old_bytes = random_bytes(kBig, 4);
    const auto new_bytes = changed(old_bytes, 60);
    fs::create_directories(served / "in");
    // The server's old copy sits under the very name the ticket writes to, so the upload has
    // something to build from.
    write_file(served / "in" / "upload", old_bytes);
    write_file(local / "new.bin", new_bytes);
    api->admit(ApiTicket{"up", true, served / "in", "upload", 1u << 20, 4});
    const auto t = ticket_for("up");

    auto prep = https_delta_upload(client(), t, local / "new.bin", std::nullopt, recorder());
    ASSERT_TRUE(prep) << prep.error().to_string();
    // The list was made in this call, so the fresh record with the file's size and hash is there
    // as well. With a kept list it stays empty, as checked further down.
    ASSERT_TRUE(prep->list && prep->fresh);
    EXPECT_EQ(prep->fresh->size, kBig);
    EXPECT_EQ(prep->fresh->blake3, b3sum(local / "new.bin"));
    EXPECT_GT(prep->reused, kBig * 9 / 10);
    EXPECT_EQ(steps.back(), (Step{StepKind::Reuse, prep->reused, prep->reused}));
    EXPECT_EQ(requests_to("manifest").size(), 1u);  // the warm-up beside the chunking

    std::atomic<uint64_t> total{0};
    // The upload is given only the ticket and the file, not the preparation's result, so what it
    // skips comes from what the server has already built.
    auto end = ticket_upload(client(), "up", {"", local / "new.bin"}, 2, nullptr, total, {});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    // Only the 1 MiB parts the changes touch are sent.
    EXPECT_EQ(api->part_bytes("up"), 4u << 20);
    EXPECT_EQ(b3sum(served / "in" / "upload"), b3sum(local / "new.bin"));

    // A kept list that fits is used as it is; a seed answered 404 keeps
    // the list and reuses nothing.
    steps.clear();
    // The fault applies to the seed request of the next preparation, after the first one has been
    // used up by the upload.
    server->queue_fault(kApi + "seed", Script{.status = 404});
    auto kept = https_delta_upload(client(), t, local / "new.bin", prep->list, recorder());
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_FALSE(kept->fresh);
    EXPECT_EQ(kept->list, prep->list);
    EXPECT_EQ(kept->reused, 0u);
    EXPECT_EQ(steps.front(), (Step{StepKind::Compare, kBig, kBig}));
}

}  // namespace
}  // namespace vantoro::receive::testing
