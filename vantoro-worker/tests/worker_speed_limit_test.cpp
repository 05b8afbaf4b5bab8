// The worker program under a speed limit: a download keeps to it on every
// route, as an upload does, whichever side sends.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

TEST(WorkerSpeedLimit, ALimitedDownloadKeepsToTheLimitOnEveryRoute) {
    WorkerServerOptions options;
    options.ticket_api = true;
    options.capabilities = {"ticket-https"};
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "limited.bin";
    ts::write_file(source, ts::random_bytes(64u << 20, 43));
    const std::string hash = ts::b3sum(source);
    constexpr uint64_t kLimit = 50'000'000;

    for (const char* transport : {"udp", "tcp", "https"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = source;
        WorkerJob job;
        job.ticket = server->issue(spec).link();
        job.transport = transport;
        job.max_rate_bps = kLimit;
        // A receiver lets each lane run a window of blocks ahead of its
        // limit before the first acknowledgement holds it back; one lane
        // keeps that head start well inside the bound below.
        job.lanes = 1;
        job.local = (dir / transport).string();
        const WorkerRun run = run_job(*server, job, dir / (std::string("home-") + transport));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const Outcome o = outcome_of(run.out);
        ASSERT_TRUE(o.ok) << run.err;
        EXPECT_EQ(ts::b3sum(dir / transport / "limited.bin"), hash);
        // A generous bound: the average over the whole file, not a rate
        // measured at some moment.
        ASSERT_GT(o.seconds, 0) << run.err;
        const double average = static_cast<double>(o.bytes) * 8.0 / o.seconds;
        EXPECT_LE(average, kLimit * 1.1) << run.err;
    }
}

// The bytes the last status line on standard error shows, in MiB.
std::optional<double> shown_mib(const std::string& err) {
    const size_t at = err.rfind('\r');
    if (at == std::string::npos) return std::nullopt;
    static const std::regex mib(R"(([0-9]+(\.[0-9]+)?) MiB)");
    std::smatch m;
    const std::string line = err.substr(at);
    if (!std::regex_search(line, m, mib)) return std::nullopt;
    return std::stod(m[1].str());
}

// A download paused as the window pauses it and continued on another lane
// count, as a lane change on the card does: the server's sender is first
// allowed only a short lead of what this run moves, not all the part file
// held besides, so the limit holds from the run's first block.
TEST(WorkerSpeedLimit, AContinuedRunOnOtherLanesGivesTheSenderNoHeadStart) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "continued.bin";
    ts::write_file(source, ts::random_bytes(24u << 20, 44));
    TransferSpec spec;
    spec.path = source;
    const auto ticket = server->issue(spec);
    WorkerJob job;
    job.ticket = ticket.link();
    job.transport = "udp";
    job.max_rate_bps = 40'000'000;
    job.lanes = 2;
    job.local = (dir / "down").string();

    WorkerCall first;
    first.input = worker_job_to_json(job);
    first.env = server->env(dir / "home");
    first.kill_signal = SIGTERM;
    first.kill_when = [](const std::string& err) { return shown_mib(err).value_or(0) >= 8; };
    const WorkerRun paused = run_worker(first);
    ASSERT_EQ(paused.exit_code, 1) << paused.err;
    EXPECT_EQ(outcome_of(paused.out).error, "the transfer was stopped before it finished");

    job.continuing = true;
    job.lanes = 3;
    job.carried_bps = 40'000'000;
    const WorkerRun again = run_job(*server, job, dir / "home");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    ASSERT_TRUE(outcome_of(again.out).ok) << again.err;
    EXPECT_EQ(ts::b3sum(dir / "down" / "continued.bin"), ts::b3sum(source));

    std::vector<testserver::TransferResult> ended;
    for (int i = 0; i < 300 && ended.size() < 2; ++i) {
        ended = server->results(ticket);
        if (ended.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended.size(), 2u);
    ASSERT_TRUE(ended[1].udp && ended[1].udp->sent) << ended[1].error.value_or("");
    const engine::SendOutcome& sent = *ended[1].udp->sent;
    ASSERT_GE(sent.resumed_bytes, 4u << 20);
    // Everything held, granted again on top, let the sender run far ahead.
    EXPECT_LT(sent.accept_limit, sent.resumed_bytes / 2);
    EXPECT_GT(sent.accept_limit, 0u);
}

}  // namespace
