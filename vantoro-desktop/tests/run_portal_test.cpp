// A send to a receive portal as a user makes it: the hand-off link opened,
// files and a folder chosen, Start, the upload by the real worker over the
// test server's transfer ports, then the portal's finish and scan, until the
// card reads "done" with the portal's receipt.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/scratch.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a limit for a run that hangs, inside the test program's deadline: the
// steps are waited for as events, however slowly a loaded machine (or a
// sanitizer build) takes them.
constexpr auto kPortalDeadline = 100s;

std::string handoff_link(std::string_view host, std::string_view code) {
    const std::string json =
        "[3,\"" + std::string(host) + "\",0,\"" + std::string(code) + "\",1,[1],\"s\",\"receive\"]";
    return "vantoro://" + base64url_encode(as_bytes(json));
}

// What the published snapshots showed. Job threads may still publish after
// a failed test ended, so the record outlives the test.
struct Published {
    std::mutex lock;
    std::vector<std::string> stages;  // of the job's receive part, in order
    std::vector<std::string> texts;   // every snapshot's text

    void record(const Snapshot& snap) {
        std::string text;
        EXPECT_TRUE(write_snapshot(snap, text));
        std::lock_guard guard(lock);
        texts.push_back(std::move(text));
        for (const auto& p : snap.jobs)
            if (p.job->receive && (stages.empty() || stages.back() != p.job->receive->stage))
                stages.push_back(p.job->receive->stage);
    }
};

struct PortalRun {
    ts::ScratchDir dir;
    std::shared_ptr<testserver::ReceivePortal> portal;
    std::unique_ptr<test_support::WorkerServer> server;
    std::shared_ptr<Published> published = std::make_shared<Published>();
    std::shared_ptr<AppState> state;

    PortalRun() {
        server = test_support::must_start();
        if (!server) return;
        const auto env = server->env(dir / "home");
        ::setenv("XDG_STATE_HOME", env.at("XDG_STATE_HOME").c_str(), 1);
        fs::create_directories(dir / "settings");
        fs::copy_file(env.at("SSL_CERT_FILE"), dir / "settings" / "trusted-certificates.pem");
        portal = std::make_shared<testserver::ReceivePortal>(dir / "portal", &server->transfer(),
                                                             server->https().port());
        server->https().add_responder(
            [p = portal](const testserver::ReceivedRequest& r) { return p->answer(r); });
        state = load_state(
            Store{dir / "settings", std::make_shared<ChecksumCache>()}, VANTORO_DESKTOP_PROGRAM,
            dir / "downloads", [p = published](Snapshot snap) { p->record(snap); }, job_runner());
    }
    ~PortalRun() {
        if (state) stop_all_workers(*state);
        tls::set_added_certificates({});
    }

    static bool eventually(const std::function<bool()>& ready) {
        const auto until = Clock::now() + kPortalDeadline;
        while (Clock::now() < until) {
            if (ready()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return ready();
    }
};

TEST(PortalSendEndToEnd, AFolderAndAFileReachTheDropBoxAndTheCardReadsDone) {
    PortalRun run;
    ASSERT_TRUE(run.server);
    testserver::DropBox box;
    box.send.name = "Acme intake";
    box.send.scanning = true;
    box.pending_polls = 1;
    box.scanning_polls = 0;
    box.verdict = "clean";
    const std::string host = "127.0.0.1:" + std::to_string(run.server->https().port());
    ASSERT_EQ(open_link_text(run.state, handoff_link(host, run.portal->add_box(box))),
              std::nullopt);

    uint64_t offer = 0;
    ASSERT_TRUE(run.eventually([&] {
        auto lock = run.state->lock();
        if (lock->offers.empty() || lock->offers[0].receive->stage != "ready") return false;
        offer = lock->offers[0].id;
        return true;
    }));

    const fs::path pics = run.dir / "chosen" / "pics";
    fs::create_directories(pics / "inner");
    ts::write_file(pics / "a.jpg", ts::random_bytes(1024 * 1024 + 3, 1));
    ts::write_file(pics / "inner" / "b.raw", ts::random_bytes(300 * 1024, 2));
    ts::write_file(pics / "empty.txt", {});
    const fs::path note = run.dir / "chosen" / "note.txt";
    ts::write_file(note, ts::random_bytes(777, 3));
    ASSERT_EQ(add_offer_paths(*run.state, offer, {pics, note}), std::nullopt);
    ASSERT_EQ(start_offer(run.state, offer), std::nullopt);

    Job job;
    const bool done = run.eventually([&] {
        auto lock = run.state->lock();
        if (lock->jobs.empty()) return false;
        job = *lock->jobs[0];
        return job.receive && job.receive->stage == "done";
    });
    ASSERT_TRUE(done) << "state " << static_cast<int>(job.state) << " stage "
                      << (job.receive ? job.receive->stage : "none") << " "
                      << job.message.value_or("") << " " << job.details.value_or("");
    EXPECT_EQ(job.state, JobState::Done) << job.details.value_or("");
    EXPECT_FALSE(job.message) << *job.message;
    ASSERT_TRUE(job.receive->receipt);
    const auto& receipt = *job.receive->receipt;
    EXPECT_EQ(receipt.scan_state, "clean");
    ASSERT_EQ(receipt.files.size(), 4u);

    // Every file arrived whole where the portal keeps the submission, under
    // its path in the send, and the receipt's checksums are the files' own.
    const fs::path submission = run.portal->submission_folder(job.receive->upload_token.value());
    ASSERT_FALSE(submission.empty());
    const std::map<std::string, fs::path> sent = {{"pics/a.jpg", pics / "a.jpg"},
                                                  {"pics/inner/b.raw", pics / "inner" / "b.raw"},
                                                  {"pics/empty.txt", pics / "empty.txt"},
                                                  {"note.txt", note}};
    for (const auto& f : receipt.files) {
        SCOPED_TRACE(f.path);
        ASSERT_TRUE(sent.contains(f.path));
        EXPECT_EQ(ts::b3sum(submission / f.path), ts::b3sum(sent.at(f.path)));
        EXPECT_EQ(f.checksum, ts::b3sum(sent.at(f.path)));
    }

    std::lock_guard guard(run.published->lock);
    EXPECT_EQ(run.published->stages,
              (std::vector<std::string>{"sending", "finishing", "scanning", "done"}));
    // The upload token stays in memory: no snapshot, no saved file, no log.
    const std::string token = job.receive->upload_token.value();
    for (const auto& text : run.published->texts) EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(job.details.value_or("").find(token), std::string::npos);
    EXPECT_EQ(testing::file_text(run.dir / "settings" / "transfers.json").find(token),
              std::string::npos);
}

}  // namespace
}  // namespace vantoro::desktop
