// The worker program making a changed file's transfer a delta before the
// wire route runs: the server's chunk list and a reuse plan for a download,
// the seed exchange for an upload, the step lines, and the kept list.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/store/chunk_list_store.hpp"
#include "vantoro/desktop/worker/worker_job.hpp"
#include "vantoro/testserver/ticket_api.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// Gives one side an old 16 MiB file and the other side the same bytes with two short changes, runs
// the worker as a process, and checks that only a small rest had to move. Three accounts of a run
// are held against each other: the step lines in its error text, the outcome read from its output,
// and what the server counted. The first two tests go over UDP, one in each direction, and the
// third goes both ways over HTTPS. In each test a ticket is issued before the job that carries its
// link, and the runs share one scratch directory for the home and the kept lists.
constexpr size_t kBig = 16u << 20;

// Works on its own copy and flips two runs of 400 bytes, starting at 2 MiB + 5000 and 13 MiB +
// 7000. XOR with a nonzero value alters each byte it touches, so exactly 800 bytes differ and the
// length stays the same. The base must be at least 13 MiB + 7400 bytes long.
std::vector<uint8_t> changed(std::vector<uint8_t> base) {
    for (size_t at : {size_t{2u << 20} + 5000, size_t{13u << 20} + 7000})
        for (size_t i = 0; i < 400; ++i) base[at + i] ^= 0xa5;
    return base;
}

// Takes the first line with the prefix, which is 16 characters long, and parses what follows it. A
// run without such a line yields 0, so the checks for more than nine tenths fail instead of
// passing unnoticed.
uint64_t reused_line(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.starts_with("vantoro-reused: ")) return std::stoull(l.substr(16));
    return 0;
}

// Compares whole lines, so the numbers in a step line must match too, not just its beginning.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

WorkerServerOptions with_delta() {
    WorkerServerOptions o;
    o.capabilities = {"delta"};
    return o;
}

TEST(WorkerDelta, DownloadOverTheWireRouteCopiesWhatItHasAndKeepsTheList) {
    auto server = must_start(with_delta());
    ASSERT_TRUE(server);
    testserver::TicketApi api(server->https());
    ts::ScratchDir dir;
    const auto old_bytes = ts::random_bytes(kBig, 21);
    const fs::path served = dir / "data.bin";
    ts::write_file(served, changed(old_bytes));
    fs::create_directories(dir / "down");
    ts::write_file(dir / "down" / "data.bin", old_bytes);

    TransferSpec spec;
    spec.path = served;
    const auto ticket = server->issue(spec);
    api.admit({ticket.secret_text, false, served});
    WorkerJob job;
    job.ticket = ticket.link();
    job.transport = "udp";
    job.local = (dir / "down").string();
    job.lists = (dir / "lists").string();

    const WorkerRun run = run_job(*server, job, dir / "home");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    const auto lines = vantoro_lines(run.err);
    const uint64_t reused = reused_line(lines);
    // Nine tenths of 16,777,216 is 15,099,494, so at most about 1.6 MiB around the two changes may
    // count as not reused. The upper bound holds because the 800 changed bytes cannot come from
    // the old copy.
    EXPECT_GT(reused, kBig * 9 / 10) << run.err;
    EXPECT_LT(reused, kBig);
    EXPECT_EQ(o.reused_bytes, reused);
    EXPECT_EQ(lines.at(0), "vantoro-step: server 0 0");
    EXPECT_EQ(count(lines, "vantoro-step: none"), 1u);
    EXPECT_EQ(ts::b3sum(dir / "down" / "data.bin"), ts::b3sum(served));
    // Only what the plan could not copy came over the wire.
    std::vector<testserver::TransferResult> results;
    // The server's result may arrive after the worker has exited, so the lambda fetches the list
    // again on each try and leaves the last one in `results`. The assertion also guards the back()
    // calls below, which need a non-empty list.
    ASSERT_TRUE(test_time::eventually([&] { return !(results = server->results(ticket)).empty(); }));
    ASSERT_TRUE(results.back().udp && results.back().udp->sent);
    const auto& sent = *results.back().udp->sent;
    EXPECT_LE(sent.wire_bytes, kBig / 4) << sent.sent << " " << sent.bytes_done << " " << o.resumed_bytes;
    EXPECT_TRUE(load_chunk_list(*job.lists, dir / "down" / "data.bin"));

    // The next run compares through the kept list: one compare line, and
    // the whole file is found in place.
    const WorkerRun next = run_job(*server, job, dir / "home");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const auto next_lines = vantoro_lines(next.err);
    EXPECT_EQ(count(next_lines, "vantoro-step: compare 16777216 16777216"), 1u) << next.err;
    EXPECT_EQ(reused_line(next_lines), kBig);
}

TEST(WorkerDelta, UploadOverTheWireRouteSendsOnlyTheRest) {
    auto server = must_start(with_delta());
    ASSERT_TRUE(server);
    testserver::TicketApi api(server->https());
    ts::ScratchDir dir;
    const auto old_bytes = ts::random_bytes(kBig, 22);
    fs::create_directories(dir / "uploads");
    ts::write_file(dir / "uploads" / "up.bin", old_bytes);
    ts::write_file(dir / "mine.bin", changed(old_bytes));

    TransferSpec spec;
    spec.direction = UdpDirection::Upload;
    spec.path = dir / "uploads";
    spec.name = "up.bin";
    const auto ticket = server->issue(spec);
    // The upload is admitted with the folder and the file name apart and the flag true, where the
    // download test passes false and the file's own path.
    api.admit({ticket.secret_text, true, dir / "uploads", "up.bin"});
    WorkerJob job;
    job.ticket = ticket.link();
    job.transport = "udp";
    job.local = (dir / "mine.bin").string();
    job.lists = (dir / "lists").string();

    const WorkerRun run = run_job(*server, job, dir / "home");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    const auto lines = vantoro_lines(run.err);
    const uint64_t reused = reused_line(lines);
    EXPECT_GT(reused, kBig * 9 / 10) << run.err;
    EXPECT_EQ(o.reused_bytes, reused);
    EXPECT_EQ(lines.at(0), "vantoro-step: server 0 0");
    EXPECT_EQ(ts::b3sum(dir / "uploads" / "up.bin"), ts::b3sum(dir / "mine.bin"));
    std::vector<testserver::TransferResult> results;
    ASSERT_TRUE(test_time::eventually([&] { return !(results = server->results(ticket)).empty(); }));
    ASSERT_TRUE(results.back().udp && results.back().udp->received);
    // The server found the seeded runs in place (whole blocks of them).
    EXPECT_GT(results.back().udp->received->start_bytes, kBig * 9 / 10) << run.err;
    // The worker counts reused bytes and the server counts only whole blocks already in place, so
    // the server's figure may be lower but not higher.
    EXPECT_LE(results.back().udp->received->start_bytes, reused);
    EXPECT_TRUE(load_chunk_list(*job.lists, dir / "mine.bin"));
}

// One server and one lists folder serve both directions. The ticket interface is switched on
// through the options here, so no separate TicketApi is set up and the byte counts come from
// server->api().
TEST(WorkerDelta, OverHttpsOnlyTheRestMovesBothWays) {
    WorkerServerOptions options;
    options.capabilities = {"ticket-https", "delta"};
    options.ticket_api = true;
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;

    // Down: the old copy lies where the file lands.
    const auto old_down = ts::random_bytes(kBig, 23);
    const fs::path served = dir / "data.bin";
    ts::write_file(served, changed(old_down));
    fs::create_directories(dir / "down");
    ts::write_file(dir / "down" / "data.bin", old_down);
    TransferSpec down;
    down.path = served;
    const auto dt = server->issue(down);
    WorkerJob get;
    get.ticket = dt.link();
    get.transport = "https";
    get.local = (dir / "down").string();
    get.lists = (dir / "lists").string();
    const WorkerRun got = run_job(*server, get, dir / "home");
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const auto got_lines = vantoro_lines(got.err);
    const uint64_t reused_down = reused_line(got_lines);
    EXPECT_GT(reused_down, kBig * 9 / 10) << got.err;
    EXPECT_LT(reused_down, kBig);
    EXPECT_EQ(outcome_of(got.out).reused_bytes, reused_down);
    EXPECT_TRUE(has_line(got_lines, "vantoro-route: https")) << got.err;
    EXPECT_EQ(ts::b3sum(dir / "down" / "data.bin"), ts::b3sum(served));
    // Only what the plan could not copy was fetched.
    EXPECT_EQ(server->api().content_bytes(dt.secret_text), kBig - reused_down);

    // Up: the server builds the file from its own copy; only the parts the
    // two changes touch (4 MiB each) are sent.
    const auto old_up = ts::random_bytes(kBig, 24);
    fs::create_directories(dir / "uploads");
    ts::write_file(dir / "uploads" / "up.bin", old_up);
    ts::write_file(dir / "mine.bin", changed(old_up));
    TransferSpec up;
    up.direction = UdpDirection::Upload;
    up.path = dir / "uploads";
    up.name = "up.bin";
    const auto ut = server->issue(up);
    WorkerJob send;
    send.ticket = ut.link();
    send.transport = "https";
    send.local = (dir / "mine.bin").string();
    send.lists = (dir / "lists").string();
    const WorkerRun sent = run_job(*server, send, dir / "home");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    const auto sent_lines = vantoro_lines(sent.err);
    const uint64_t reused_up = reused_line(sent_lines);
    EXPECT_GT(reused_up, kBig * 9 / 10) << sent.err;
    EXPECT_EQ(outcome_of(sent.out).reused_bytes, reused_up);
    EXPECT_EQ(ts::b3sum(dir / "uploads" / "up.bin"), ts::b3sum(dir / "mine.bin"));
    const uint64_t parts = server->api().part_bytes(ut.secret_text);
    EXPECT_GT(parts, 0u);
    // Parts go up whole, so this bound is looser than the reused count suggests. The change at 2
    // MiB + 5000 lies in the part from 0 to 4 MiB and the one at 13 MiB + 7000 in the part from 12
    // to 16 MiB, which makes at most 8 MiB sent for 800 changed bytes.
    EXPECT_LE(parts, 2u * (4u << 20)) << sent.err;
    EXPECT_TRUE(load_chunk_list(*send.lists, dir / "mine.bin"));
}

}  // namespace
