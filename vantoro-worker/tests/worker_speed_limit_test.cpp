// The worker program under a speed limit: a download keeps to it on every
// route, as an upload does, whichever side sends.

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
