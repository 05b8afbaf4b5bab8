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

constexpr size_t kBig = 16u << 20;

std::vector<uint8_t> changed(std::vector<uint8_t> base) {
    for (size_t at : {size_t{2u << 20} + 5000, size_t{13u << 20} + 7000})
        for (size_t i = 0; i < 400; ++i) base[at + i] ^= 0xa5;
    return base;
}

uint64_t reused_line(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.starts_with("vantoro-reused: ")) return std::stoull(l.substr(16));
    return 0;
}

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
    EXPECT_GT(reused, kBig * 9 / 10) << run.err;
    EXPECT_LT(reused, kBig);
    EXPECT_EQ(o.reused_bytes, reused);
    EXPECT_EQ(lines.at(0), "vantoro-step: server 0 0");
    EXPECT_EQ(count(lines, "vantoro-step: none"), 1u);
    EXPECT_EQ(ts::b3sum(dir / "down" / "data.bin"), ts::b3sum(served));
    // Only what the plan could not copy came over the wire.
    std::vector<testserver::TransferResult> results;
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
    EXPECT_LE(results.back().udp->received->start_bytes, reused);
    EXPECT_TRUE(load_chunk_list(*job.lists, dir / "mine.bin"));
}

}  // namespace
