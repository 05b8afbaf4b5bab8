// A ticket link opened as a user would, started, and carried by the real
// worker: the offer's canonical ticket text authorises the transfer, and the
// offer names the downloaded file as the worker does.

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// Passes link text through open_link_text, which leaves an offer in the app state, and then
// through start_offer, which reaches the job callback set on the runner. That callback builds the
// worker's job from the offer alone and runs the worker, so the final hash check covers the whole
// path from link to file.
TEST(WorkerLink, ATicketLinkOpensStartsAndDownloads) {
    auto server = WorkerServer::start();
    ASSERT_TRUE(server) << server.error().to_string();
    ts::ScratchDir dir;
    const fs::path source = dir / "served" / "Quarterly: report.bin";
    fs::create_directories(source.parent_path());
    ts::write_file(source, ts::random_bytes(1'500'000, 3));
    testserver::TransferSpec spec;
    spec.path = source;
    const auto ticket = (*server)->issue(spec);

    WorkerRun run;
    RunnerCalls runner;
    // The callback stores its result in the local `run` by reference, and the exit code is read
    // right after start_offer returns, so the worker must have finished by then.
    runner.create_job_from_offer = [&](std::shared_ptr<AppState>,
                                       LinkOffer offer) -> std::expected<void, std::string> {
        WorkerJob job;
        job.ticket = offer.ticket_text;
        job.local = offer.local->string();
        WorkerCall call;
        call.input = worker_job_to_json(job);
        call.env = (*server)->env(dir / "home");
        run = run_worker(call);
        return {};
    };
    auto state =
        load_state(Store{std::nullopt, nullptr}, "/bin/true", dir / "downloads", {}, runner);

    // The link is wrapped in single quotes and carries ?resume=1; both must be accepted, and the
    // latter must show as `resuming` on the offer.
    EXPECT_EQ(open_link_text(state, "'" + ticket.link() + "?resume=1'"), std::nullopt);
    std::vector<LinkOffer> offers = state->lock()->offers;
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].resuming);
    // The colon in the served name becomes a dash, and the file is looked up under that name at
    // the end.
    EXPECT_EQ(offers[0].ticket.file_name, "Quarterly- report.bin");
    EXPECT_EQ(start_offer(state, offers[0].id), std::nullopt);

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ts::b3sum(dir / "downloads" / offers[0].ticket.file_name), ts::b3sum(source));
}

}  // namespace
