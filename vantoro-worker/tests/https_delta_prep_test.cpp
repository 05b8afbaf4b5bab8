/*
 * Exercises the delta step that runs before a transfer, from its progress lines to the chunk list
 * it leaves for the next run. The first test drives StepReporter alone with a hand-set clock. The
 * others put files in a served and a local folder, admit a ticket on the fixture's server, call
 * prepare_delta and compare the printed lines, the reused count and the files left behind. No
 * transfer takes place: keep_chunk_list is handed made-up outcomes instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_pacer.hpp"
#include "support/ticket_fixture.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/contract/chunk_list_store.hpp"
#include "vantoro/worker/delta/delta_prep.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;
using engine::StepKind;
using receive::Millis;
using receive::testing::ApiTicket;
using receive::testing::b3sum;
using receive::testing::FakePace;
using receive::testing::random_bytes;
using receive::testing::write_file;

// 16 MiB is 16777216 bytes, the figure written out in the request body and compare lines expected
// below.
constexpr size_t kBig = 16u << 20;

// Flips 300 bytes at 3 MiB and again at 11 MiB. XOR with a nonzero value changes each of them for
// certain, and the length stays the same. The base must reach past 11 MiB plus 300 bytes, or the
// writes run off its end.
std::vector<uint8_t> changed(std::vector<uint8_t> base) {
    for (size_t at : {size_t{3u << 20}, size_t{11u << 20}})
        for (size_t i = 0; i < 300; ++i) base[at + i] ^= 0x5a;
    return base;
}

// Steps through the reports in order, since each answer depends on the earlier ones. In the first
// case the report at 100 ms is held back, while those at 200 and 300 print early because done
// equals total. The one at 550 is exactly 250 ms after the last printed line, so the limit itself
// is enough to print.
TEST(StepLines, ThrottleAndSlowDisk) {
    struct Report {
        int at_ms;
        StepKind kind;
        uint64_t done;
        uint64_t total;
        // What report() must return: false tells the caller to stop comparing.
        bool go_on;
        bool printed;
    };
    struct Case {
        const char* name;
        // Bits per second, against byte counts in the reports: 800,000,000 is 100 MB a second.
        // After one second, 350 MB read goes on and 250 MB stops, so the disk must be well ahead
        // of the connection, not just level with it. Zero means no rate is known and turns the
        // check off.
        uint64_t carried_bps;
        std::vector<Report> reports;
    };
    const uint64_t M = 1'000'000;
    const Case cases[] = {
        {"same kind within 250 ms",
         0,
         {{0, StepKind::Server, 1, 9, true, true},
          {100, StepKind::Server, 2, 9, true, false},
          {200, StepKind::Server, 9, 9, true, true},
          {300, StepKind::Server, 9, 9, true, true},
          {550, StepKind::Server, 5, 9, true, true}}},
        {"a change of kind always prints",
         0,
         {{0, StepKind::Server, 0, 0, true, true},
          {10, StepKind::Compare, 1, 100, true, true},
          {20, StepKind::Reuse, 1, 100, true, true}}},
        {"slow disk after its first second",
         800'000'000,
         {{0, StepKind::Compare, 1, 1000 * M, true, true},
          {999, StepKind::Compare, 2, 1000 * M, true, true},
          {1000, StepKind::Compare, 350 * M, 1000 * M, true, false},
          {1000, StepKind::Compare, 250 * M, 1000 * M, false, false}}},
        {"no earlier rate, no slow disk",
         0,
         {{0, StepKind::Compare, 1, 1000 * M, true, true},
          {5000, StepKind::Compare, 2, 1000 * M, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePace fake;
        const auto pacer = fake.pace();
        const auto start = fake.t;
        std::vector<std::string> printed;
        StepReporter reporter(c.carried_bps, pacer,
                              [&](const std::string& line) { printed.push_back(line); });
        for (const auto& r : c.reports) {
            // Times count from the start of the case, not from the previous report.
            fake.t = start + Millis(r.at_ms);
            const size_t before = printed.size();
            EXPECT_EQ(reporter.report(r.kind, r.done, r.total), r.go_on) << r.at_ms;
            EXPECT_EQ(printed.size() - before, r.printed ? 1u : 0u) << r.at_ms;
            // The size is tested again because EXPECT_EQ does not stop the test, and back() on an
            // empty vector is undefined.
            if (r.printed && printed.size() > before) {
                EXPECT_EQ(printed.back(), engine::step_line(r.kind, r.done, r.total));
            }
        }
        // Holds because a refusal can only be the last report of a case in this table.
        EXPECT_EQ(reporter.slow_disk(), !c.reports.back().go_on);
    }
    EXPECT_EQ(engine::step_line(StepKind::Reuse, 5, 9), "vantoro-step: reuse 5 9\n");
    EXPECT_EQ(engine::closing_step_line(), "vantoro-step: none\n");
}

class DeltaPrepTest : public receive::testing::TicketTest {
  protected:
    WorkerJob job_for(const std::string& local_path) {
        WorkerJob job;
        job.local = local_path;
        job.lists = (local.path() / "lists").string();
        return job;
    }
    engine::Ticket ticket_for(const std::string& secret, bool upload, const std::string& name) {
        engine::Ticket t;
        t.v = 1;
        t.h = host();
        t.s = secret;
        t.i = {3};
        t.d = upload ? "upload" : "download";
        t.n = name;
        return t;
    }
    // Clears the lines first, so each check sees one run only. The pacer is a member because the
    // seams take its address.
    DeltaPrepared prepare(const WorkerJob& job, const engine::Ticket& t, FakePace& fake) {
        lines.clear();
        pacer = fake.pace();
        return prepare_delta(job, t,
                             DeltaSeams{&pacer, [&](const std::string& l) { lines.push_back(l); }});
    }
    std::vector<std::string> lines;
    receive::Pacer pacer;
};

// Four runs over one file: no copy on the server, a copy to compare with, a kept list from the run
// before, and no lists folder.
TEST_F(DeltaPrepTest, UploadAsksForTheServersCopyFirst) {
    fs::create_directories(served / "in");
    const auto old_bytes = random_bytes(kBig, 7);
    write_file(local / "mine.bin", changed(old_bytes));
    api->admit(ApiTicket{"up", true, served / "in", "upload", 1u << 20, 4});
    const auto job = job_for((local / "mine.bin").string());
    const auto t = ticket_for("up", true, "mine.bin");
    FakePace fake;

    // No copy on the server: the server line, the closing line, no delta.
    auto none = prepare(job, t, fake);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"vantoro-step: server 0 0\n", "vantoro-step: none\n"}));
    EXPECT_EQ(none.reused, 0u);
    EXPECT_FALSE(none.keep || none.hint);
    // Exactly one request body is expected, so asking about the copy must not be repeated within a
    // run.
    EXPECT_EQ(api->bodies("up", "file"),
              (std::vector<std::string>{R"({"bytes":16777216,"checksum":false,"lane":3})"}));

    // With a copy: the seed exchange, the reused line, a hint and a list to keep.
    write_file(served / "in" / "upload", old_bytes);
    auto prep = prepare(job, t, fake);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "vantoro-step: server 0 0\n");
    EXPECT_EQ(lines[lines.size() - 2], "vantoro-step: none\n");
    EXPECT_EQ(lines.back(), "vantoro-reused: " + std::to_string(prep.reused) + "\n");
    // The two small edits spoil only the chunks they touch, so over nine tenths, 15099494 bytes,
    // must still be reused.
    EXPECT_GT(prep.reused, kBig * 9 / 10);
    ASSERT_TRUE(prep.hint && prep.keep && prep.before);
    EXPECT_EQ(prep.hint->blake3, b3sum(local / "mine.bin"));
    // The hint ties the hash to the file version seen before reading, so both stamps must be the
    // same.
    EXPECT_EQ(prep.hint->stamp, *prep.before);

    // Kept under the stamp from before, even when the transfer failed; the
    // next run uses it: one compare line and no chunking (no manifest warm-up).
    Outcome failed;
    keep_chunk_list(job, prep, failed);
    ASSERT_TRUE(load_chunk_list(*job.lists, local / "mine.bin"));
    // Counted before the next run, so that any new manifest request shows up as a difference.
    const size_t manifests = requests_to("manifest").size();
    auto again = prepare(job, t, fake);
    EXPECT_EQ(requests_to("manifest").size(), manifests);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vantoro-step: compare 16777216 16777216\n"),
              1);
    EXPECT_FALSE(again.hint);
    EXPECT_FALSE(again.keep);  // the kept list stays as it is

    // Without a lists folder nothing is read or kept.
    WorkerJob no_lists = job;
    no_lists.lists.reset();
    auto plain = prepare(no_lists, t, fake);
    // With no kept list to lean on, the file is chunked again and the hint returns.
    EXPECT_TRUE(plain.hint.has_value());
    // Must simply do nothing when the job has no lists folder; there is no path to check
    // afterwards.
    keep_chunk_list(no_lists, plain, failed);
}

// An upload's list describes a file already on disk, but a download's describes the file still to
// come. It may therefore be kept only once the outcome says the result was verified.
TEST_F(DeltaPrepTest, DownloadPlansBesideThePartFileAndKeepsOnlyAVerifiedList) {
    const auto old_bytes = random_bytes(kBig, 8);
    write_file(served / "shown.bin", changed(old_bytes));
    fs::create_directories(local / "down");
    // The ticket's name is the server's; the file lands under a safe form of it.
    write_file(local / "down" / "shown.bin", old_bytes);
    api->admit(ApiTicket{"down", false, served / "shown.bin"});
    const auto job = job_for((local / "down").string());
    const auto t = ticket_for("down", false, "some/where/shown.bin");
    FakePace fake;

    auto prep = prepare(job, t, fake);
    EXPECT_EQ(prep.file, local / "down" / "shown.bin");
    EXPECT_GT(prep.reused, kBig * 9 / 10);
    EXPECT_EQ(lines.back(), "vantoro-reused: " + std::to_string(prep.reused) + "\n");
    EXPECT_TRUE(fs::exists(engine::seed_path(*engine::part_file_path(prep.file))));
    // Both belong to uploads, where the local file is the source.
    EXPECT_FALSE(prep.before || prep.hint);
    ASSERT_TRUE(prep.keep);

    Outcome unverified;
    keep_chunk_list(job, prep, unverified);
    EXPECT_FALSE(fs::exists(chunk_list_path(*job.lists, prep.file)));
    Outcome verified;
    verified.ok = true;
    verified.verified = true;
    // The local file still holds its old bytes here, so it is the outcome's flags that let the
    // list through. The save also needs the list's size to match the file's, which works because
    // changed() keeps the length.
    keep_chunk_list(job, prep, verified);
    EXPECT_TRUE(fs::exists(chunk_list_path(*job.lists, prep.file)));

    // A manifest that is refused is a note, and no delta.
    api->queue_manifest({403});
    auto refused = prepare(job, t, fake);
    EXPECT_EQ(refused.reused, 0u);
    EXPECT_FALSE(refused.keep);
    EXPECT_EQ(lines.back(),
              "vantoro: could not reuse the copy already there (This link needs to be opened "
              "again from the page you were sent.); sending it all\n");
}

// The two files are identical, so a comparison that ran to its end could reuse everything. Zero
// reused bytes therefore shows that it was given up.
TEST_F(DeltaPrepTest, ASlowDiskStopsTheComparisonAndHidesErrors) {
    const size_t size = 40u << 20;  // three reads of the chunker
    const auto bytes = random_bytes(size, 9);
    write_file(served / "f.bin", bytes);
    fs::create_directories(local / "d");
    write_file(local / "d" / "f.bin", bytes);
    api->admit(ApiTicket{"slow", false, served / "f.bin"});
    WorkerJob job = job_for((local / "d").string());
    job.lists.reset();
    job.carried_bps = 8'000'000'000;  // 1 GB/s: this disk "reads" 16 MiB a second
    const auto t = ticket_for("slow", false, "f.bin");
    // Every look at the clock is a second later.
    FakePace fake;
    // Replaces prepare()'s clock, which moves only when a test sets it. Each look adds a second
    // before returning the time, so reading alone makes the disk seem slow.
    receive::Pacer ticking{[&] { return fake.t += Millis(1000); }, fake.pace().sleep};
    lines.clear();
    auto prep = prepare_delta(
        job, t, DeltaSeams{&ticking, [&](const std::string& l) { lines.push_back(l); }});
    EXPECT_EQ(prep.reused, 0u);
    EXPECT_FALSE(prep.keep);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "vantoro-step: none\n");
    EXPECT_EQ(lines.back(),
              "vantoro: this disk reads slower than the connection carries; sending it all\n");
    // Giving up must leave no seed file for a later transfer to pick up.
    EXPECT_FALSE(fs::exists(engine::seed_path(*engine::part_file_path(local / "d" / "f.bin"))));
}

}  // namespace
}  // namespace vantoro::desktop
