// The job runner end to end: offers become jobs that run the real program as
// their worker against the loopback test server, trusted only through the
// certificates the window added.

#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/scratch.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/jobs/certificates.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/run_worker.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/worker_process.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/tls/added_certificates.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::WorkerServer;
using test_support::WorkerServerOptions;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Default limit of wait and eventually. Both return as soon as their condition holds, so a passing
// test does not spend it.
constexpr auto kDeadline = 60s;
// Used both to script a slow answer to the stop request and, in Runner::stops, to pick those
// requests out of all the server received.
constexpr std::string_view kStopPath = "/api/v1/transfers/ticket/stop";

// What the tests need from a job in one snapshot, copied out. The final job no longer shows values
// from partway, so checks on progress and route go through these records.
struct Seen {
    uint64_t id;
    uint64_t done;
    std::string route;
    uint8_t lanes_running;
};

// One test server, one application state with the real job runner, and a scratch folder for both.
// The snapshot callback keeps a pointer to this object, so it has to stay in place while workers
// run. The folder is declared first and so is removed last, after the state and the server are
// gone.
struct Runner {
    ts::ScratchDir dir;
    std::unique_ptr<WorkerServer> server;
    std::shared_ptr<AppState> state;
    std::mutex seen_lock;
    std::vector<Seen> seen;
    uint64_t next_offer = 1000;

    // Unless `trusted`, nothing trusts the server's certificate until the
    // test adds it as the window's settings would.
    explicit Runner(const WorkerServerOptions& options = {}, bool trusted = true) {
        auto s = WorkerServer::start(options);
        EXPECT_TRUE(s) << s.error().to_string();
        // Leaves server and state null when the server did not start. Each test therefore checks
        // server with an ASSERT before it uses the fixture.
        if (!s) return;
        server = std::move(*s);
        // Either way this happens before the state is loaded. Without trust, the state folder
        // still moves into the scratch home; setenv acts on the whole test process and replaces
        // the value an earlier Runner left.
        if (trusted)
            test_support::trust_as_the_window(*server, dir / "settings", dir / "home");
        else
            ::setenv("XDG_STATE_HOME", server->env(dir / "home").at("XDG_STATE_HOME").c_str(), 1);
        state = load_state(
            Store{dir / "settings", std::make_shared<ChecksumCache>()}, VANTORO_DESKTOP_PROGRAM,
            dir / "downloads",
            [this](Snapshot snap) {
                // Snapshots may arrive while a test is reading, so seen is touched under its own
                // lock, here and in the tests.
                std::lock_guard lock(seen_lock);
                for (const auto& p : snap.jobs)
                    seen.push_back({p.job->id, p.job->done, p.job->route, p.job->lanes_running});
            },
            job_runner());
    }
    // Workers are stopped while seen and its lock still exist, because their last snapshots write
    // there. The added certificates belong to the process and not to this object, so they are
    // emptied for the next test.
    ~Runner() {
        if (state) stop_all_workers(*state);
        tls::set_added_certificates({});
    }

    // Changes the settings in memory under the lock, without saving them. The tests call it before
    // they start the jobs it is meant for.
    void settings(const std::function<void(Settings&)>& change) {
        auto lock = state->lock();
        change(lock->settings);
    }

    // Offers the ticket and starts it; the new job's id.
    uint64_t start(const testserver::TransferTicket& t, std::optional<fs::path> local) {
        LinkOffer offer;
        offer.id = next_offer++;
        offer.ticket = make_ticket_view(t.ticket());
        offer.ticket_text = t.link();
        // For a download this is the target folder, with the scratch downloads folder as the
        // default; for an upload it is the file to send.
        offer.local = local ? *local : dir / "downloads";
        uint64_t id;
        {
            // The id is taken from next_id under the same lock that adds the offer, and the lock
            // is released before the job is made. A job created by someone else in between would
            // make the returned id wrong.
            auto lock = state->lock();
            lock->offers.push_back(offer);
            id = lock->next_id;
        }
        auto r = create_job_from_offer(state, offer);
        EXPECT_TRUE(r) << r.error();
        return id;
    }

    // The copy is made while the temporary lock still lives, so its fields belong together. The id
    // must exist, as the result of find_job is dereferenced unchecked. The copy shares its
    // worker_control with the stored job.
    Job job(uint64_t id) { return **state->lock()->find_job(id); }

    // Waits until the job meets the condition or the deadline passes.
    bool wait(uint64_t id, const std::function<bool(const Job&)>& ready,
              std::chrono::seconds within = kDeadline) {
        return eventually([&] { return ready(job(id)); }, within);
    }
    // The job thread's bookkeeping after a job settles (the checksum cache, the last
    // save) runs on after the state says so.
    static bool eventually(const std::function<bool()>& ready,
                           std::chrono::seconds within = kDeadline) {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            if (ready()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, in case this thread slept past it while the condition
        // came true.
        return ready();
    }
    // A job counts as settled once its state is no longer active and its worker control has been
    // let go. Checksum caching and the last save may still follow, so checks on those go through
    // eventually.
    bool wait_settled(uint64_t id) {
        return wait(id, [](const Job& j) { return !is_active(j.state) && !j.worker_control; });
    }
    // The worker child of a running job, once it is stored.
    pid_t worker_pid(uint64_t id) {
        // Stays -1 if no worker shows up in time, which callers catch with ASSERT_GT(pid, 0). The
        // child is read under child_lock, and as long as it is null the cast gives null and the
        // polling goes on.
        pid_t pid = -1;
        wait(id, [&](const Job& j) {
            if (!j.worker_control) return false;
            std::lock_guard lock(j.worker_control->child_lock);
            auto* p = dynamic_cast<WorkerProcess*>(j.worker_control->child.get());
            if (p) pid = p->pid();
            return p != nullptr;
        });
        return pid;
    }
    std::string saved_jobs() { return testing::file_text(dir / "settings" / "transfers.json"); }

    testserver::TransferTicket download(const std::string& name, size_t bytes, double rate = 0) {
        const fs::path source = dir / "served" / name;
        fs::create_directories(source.parent_path());
        // The size also serves as the seed: two files of the same size hold the same bytes, and a
        // repeated run gets the same content.
        ts::write_file(source, ts::random_bytes(bytes, bytes));
        TransferSpec spec;
        spec.path = source;
        // Bytes per second. Tests that act in the middle of a transfer set it so that the run
        // lasts long enough: 6 MiB at 1,000,000 take a little over six seconds.
        spec.max_rate = rate;
        return server->issue(spec);
    }
    std::vector<testserver::ReceivedRequest> stops() {
        std::vector<testserver::ReceivedRequest> out;
        for (auto& r : server->https().requests())
            if (r.path == kStopPath) out.push_back(r);
        return out;
    }
};

TEST(RunEndToEnd, FilesBothWaysOverEachRoute) {
    Runner r;
    ASSERT_TRUE(r.server);
    // All three transports share one Runner, so file and folder names carry the transport's word.
    // Otherwise a later round would meet the files of an earlier one.
    for (Transport transport : {Transport::Udp, Transport::Tcp, Transport::Auto}) {
        SCOPED_TRACE(std::string(transport_word(transport)));
        r.settings([&](Settings& s) { s.transport = transport; });
        const std::string name = "down-" + std::string(transport_word(transport)) + ".bin";
        // The seven extra bytes keep the size off a round block boundary, so the short end of the
        // file is covered too.
        const auto down = r.download(name, 3 * 1024 * 1024 + 7);
        const uint64_t d = r.start(down, std::nullopt);
        ASSERT_TRUE(r.wait_settled(d));
        Job j = r.job(d);
        EXPECT_EQ(j.state, JobState::Done) << j.message.value_or("") << "\n"
                                           << j.details.value_or("");
        EXPECT_EQ(j.verified, true);
        EXPECT_EQ(j.done, down.size);
        EXPECT_EQ(ts::b3sum(r.dir / "downloads" / name), ts::b3sum(r.dir / "served" / name));

        const fs::path up_dir = r.dir / ("up-" + std::string(transport_word(transport)));
        fs::create_directories(up_dir);
        const fs::path sent = r.dir / ("send-" + std::string(transport_word(transport)) + ".bin");
        ts::write_file(sent, ts::random_bytes(2 * 1024 * 1024 + 3, 99));
        // For an upload the path is the server's folder and the name is what the file is called
        // there: the local send-….bin has to arrive as up.bin.
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        spec.path = up_dir;
        spec.name = "up.bin";
        const uint64_t u = r.start(r.server->issue(spec), sent);
        ASSERT_TRUE(r.wait_settled(u));
        j = r.job(u);
        EXPECT_EQ(j.state, JobState::Done) << j.message.value_or("") << "\n"
                                           << j.details.value_or("");
        EXPECT_EQ(ts::b3sum(up_dir / "up.bin"), ts::b3sum(sent));
        // The worker's checksum of the sent file fills the cache.
        EXPECT_TRUE(r.eventually([&] {
            // The cache is asked with the file's present stamp as well as its path, so an entry
            // made for another state of the file would not count.
            return cached_checksum(r.state->store, sent, *engine::file_stamp(sent)).has_value();
        }));
    }
    // The last save runs after the state has settled, so the saved file is polled until it holds a
    // finished job and no running one.
    EXPECT_TRUE(r.eventually([&] {
        const std::string saved = r.saved_jobs();
        return saved.find("\"running\"") == std::string::npos &&
               saved.find("\"done\"") != std::string::npos;
    })) << r.saved_jobs();
}

// The card and the saved record go by the chosen file's name; the upload
// sends none, and the server files it under its own.
TEST(RunEndToEnd, AnUploadOnALinkThatNamesNoFileShowsTheChosenFile) {
    Runner r;
    ASSERT_TRUE(r.server);
    const fs::path up_dir = r.dir / "up";
    fs::create_directories(up_dir);
    const fs::path sent = r.dir / "holiday photos.zip";
    ts::write_file(sent, ts::random_bytes(1024 * 1024 + 5, 7));
    TransferSpec spec;  // no name: the ticket's "n" is empty
    spec.direction = UdpDirection::Upload;
    spec.path = up_dir;
    const uint64_t u = r.start(r.server->issue(spec), sent);
    // Checked before the run ends: the chosen file's name is on the job from its creation, not
    // something the worker reports later.
    EXPECT_EQ(r.job(u).ticket.file_name, "holiday photos.zip");
    ASSERT_TRUE(r.wait_settled(u));
    const Job j = r.job(u);
    EXPECT_EQ(j.state, JobState::Done) << j.message.value_or("") << "\n" << j.details.value_or("");
    // With no name in the ticket, the server stores the file as "upload". The next check makes
    // sure the local name did not reach the server's folder.
    EXPECT_EQ(ts::b3sum(up_dir / "upload"), ts::b3sum(sent));
    EXPECT_FALSE(fs::exists(up_dir / "holiday photos.zip"));
    EXPECT_TRUE(r.eventually([&] {
        return r.saved_jobs().find("\"fileName\": \"holiday photos.zip\"") != std::string::npos;
    })) << r.saved_jobs();
}

TEST(RunEndToEnd, ProgressReachesTheSnapshotsAndTheQueueWaits) {
    Runner r;
    ASSERT_TRUE(r.server);
    r.settings([](Settings& s) {
        s.parallel = 1;
        s.transport = Transport::Udp;
    });
    // 6 MiB at 2,500,000 bytes per second take about two and a half seconds. That leaves time to
    // see the second job queued and the first one partway.
    const auto first = r.download("slow.bin", 6 * 1024 * 1024, 2'500'000);
    const auto second = r.download("next.bin", 64 * 1024);
    const uint64_t a = r.start(first, std::nullopt);
    const uint64_t b = r.start(second, std::nullopt);
    EXPECT_EQ(r.job(b).state, JobState::Queued);
    ASSERT_TRUE(r.wait_settled(a));
    EXPECT_EQ(r.job(a).state, JobState::Done) << r.job(a).details.value_or("");
    ASSERT_TRUE(r.wait_settled(b));
    EXPECT_EQ(r.job(b).state, JobState::Done);
    EXPECT_GE(r.job(b).started_at, r.job(a).started_at);

    std::lock_guard lock(r.seen_lock);
    bool partway = false, route = false, lanes = false;
    for (const auto& s : r.seen) {
        if (s.id != a) continue;
        // Each fact may come from a different snapshot, so the three flags are gathered separately
        // over all records of the first job.
        partway |= s.done > 0 && s.done < first.size;
        route |= s.route == "udp";
        lanes |= s.lanes_running > 0;
    }
    EXPECT_TRUE(partway);
    EXPECT_TRUE(route);
    EXPECT_TRUE(lanes);
}

// In automatic mode no route line names the route; the card must still show
// the one the session connected over while data moves, not a route being
// chosen.
TEST(RunEndToEnd, AnAutomaticRunShowsTheRouteItConnectedOver) {
    for (const bool udp_silent : {false, true}) {
        SCOPED_TRACE(udp_silent ? "UDP silent" : "UDP answers");
        WorkerServerOptions options;
        options.udp_silent = udp_silent;
        Runner r(options);
        ASSERT_TRUE(r.server);
        r.settings([](Settings& s) { s.transport = Transport::Auto; });
        // About four seconds at this rate: progress lines come a few times a
        // second, so several of them fall between the first and the last byte.
        const auto t = r.download("auto.bin", 8 * 1024 * 1024, 2'000'000);
        const uint64_t id = r.start(t, std::nullopt);
        ASSERT_TRUE(r.wait_settled(id));
        EXPECT_EQ(r.job(id).state, JobState::Done) << r.job(id).details.value_or("");
        EXPECT_EQ(ts::b3sum(r.dir / "downloads" / "auto.bin"),
                  ts::b3sum(r.dir / "served" / "auto.bin"));

        const std::string want = udp_silent ? "tcp" : "udp";
        std::lock_guard lock(r.seen_lock);
        size_t partway = 0;
        for (const auto& s : r.seen) {
            // The first and last snapshots are left out: before data moves the route may not be
            // known yet, and a full count is no longer partway.
            if (s.id != id || s.done == 0 || s.done >= t.size) continue;
            ++partway;
            EXPECT_EQ(s.route, want) << "at " << s.done << " of " << t.size;
        }
        // Without a snapshot from partway the loop above would check nothing and still pass.
        EXPECT_GT(partway, 0u);
    }
}

// HTTPS forced in the settings against a server whose certificate nothing
// trusts: the run fails and nothing arrives; once the certificate is added as
// the settings add it, Retry ends done.
TEST(RunEndToEnd, ForcedHttpsRunsOnceTheServersCertificateIsAdded) {
    WorkerServerOptions options;
    options.ticket_api = true;
    // The server offers the ticket over HTTPS, so the first failure comes from the certificate and
    // not from a missing route.
    options.capabilities = {"ticket-https"};
    Runner r(options, /*trusted=*/false);
    ASSERT_TRUE(r.server);
    r.settings([](Settings& s) { s.transport = Transport::Https; });
    const auto t = r.download("over-https.bin", 3 * 1024 * 1024 + 11);
    const uint64_t id = r.start(t, std::nullopt);
    ASSERT_TRUE(r.wait_settled(id));
    Job j = r.job(id);
    EXPECT_EQ(j.state, JobState::Failed) << j.message.value_or("");
    EXPECT_FALSE(fs::exists(r.dir / "downloads" / "over-https.bin"));

    // The server's environment names the certificate file that a trusting client would use. The
    // test adds that same file through the settings and expects one certificate in it.
    const fs::path authority = r.server->env(r.dir / "home").at("SSL_CERT_FILE");
    auto added = add_trusted_certificates(*r.state, authority);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, 1u);
    // The same job is started again, not a new one: adding the certificate has to be enough for
    // Retry.
    ASSERT_TRUE(start_or_queue_job(*r.state, id, false));
    ASSERT_TRUE(r.wait_settled(id));
    j = r.job(id);
    EXPECT_EQ(j.state, JobState::Done) << j.message.value_or("") << "\n" << j.details.value_or("");
    EXPECT_EQ(j.done, t.size);
    EXPECT_EQ(ts::b3sum(r.dir / "downloads" / "over-https.bin"),
              ts::b3sum(r.dir / "served" / "over-https.bin"));
    std::lock_guard lock(r.seen_lock);
    bool over_https = false;
    // Arriving intact does not tell which route was used, so at least one snapshot of this job
    // must name https.
    for (const auto& s : r.seen) over_https |= s.id == id && s.route == "https";
    EXPECT_TRUE(over_https);
}

TEST(RunEndToEnd, KilledWorkerFailsAndRetryMovesOnlyTheRest) {
    Runner r;
    ASSERT_TRUE(r.server);
    r.settings([](Settings& s) { s.transport = Transport::Tcp; });
    const auto t = r.download("killed.bin", 6 * 1024 * 1024, 1'000'000);
    const uint64_t id = r.start(t, std::nullopt);
    // The worker's record of what has already arrived, kept beside the hidden partial file.
    // Waiting for it before the kill makes sure that the retry has something to continue from.
    const fs::path resume = r.dir / "downloads" / ".killed.bin.vantoro-part.resume";
    const pid_t pid = r.worker_pid(id);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(r.wait(id, [&](const Job&) { return fs::exists(resume); }));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(r.wait_settled(id));
    Job j = r.job(id);
    EXPECT_EQ(j.state, JobState::Failed);
    // SIGKILL leaves the worker no chance to print an outcome, so the sentence has to come from
    // the window. The details hold the last lines the worker printed before.
    EXPECT_TRUE(j.message->starts_with("The transfer stopped unexpectedly")) << *j.message;
    EXPECT_TRUE(j.details) << "the worker's last lines";

    ASSERT_TRUE(start_or_queue_job(*r.state, id, false));
    ASSERT_TRUE(r.wait_settled(id));
    j = r.job(id);
    EXPECT_EQ(j.state, JobState::Done) << j.details.value_or("");
    EXPECT_EQ(ts::b3sum(r.dir / "downloads" / "killed.bin"),
              ts::b3sum(r.dir / "served" / "killed.bin"));
    // The last result belongs to the retry. A resumed count above zero shows that it continued
    // from the partial file; a fresh start would also end with the right checksum.
    const auto results = r.server->results(t);
    ASSERT_FALSE(results.empty());
    const auto& last = results.back();
    ASSERT_TRUE(last.tcp && last.tcp->sent);
    EXPECT_GT(last.tcp->sent->resumed_bytes, 0u);
}

TEST(RunEndToEnd, FailuresBeforeAndInsteadOfTheTransfer) {
    Runner r;
    ASSERT_TRUE(r.server);
    // TCP forced by the settings while the ticket's TCP port is closed.
    r.settings([](Settings& s) { s.transport = Transport::Tcp; });
    auto t = r.download("closed.bin", 1024);
    engine::Ticket ticket = t.ticket();
    {
        // Binding to port 0 lets the system pick a free port, which getsockname reads back. Once
        // the socket is closed nothing listens there, so the TCP connection is refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ticket.t = ntohs(a.sin_port);
        ::close(fd);
    }
    // The offer is built by hand because Runner::start would use the server's own ticket, and this
    // one has its TCP port changed. The text and the view must come from the same altered ticket.
    LinkOffer offer;
    offer.id = 1;
    offer.ticket = make_ticket_view(ticket);
    offer.ticket_text = engine::ticket_to_text(ticket);
    offer.local = r.dir / "downloads";
    r.state->lock()->offers.push_back(offer);
    ASSERT_TRUE(create_job_from_offer(r.state, offer));
    // The first job of a new state has the id 1; that it equals the offer's id here is a
    // coincidence.
    ASSERT_TRUE(r.wait_settled(1));
    Job j = r.job(1);
    EXPECT_EQ(j.state, JobState::Failed);
    // Marks the settings as the cause: the forced protocol rules out the other routes, and the
    // message has to say so.
    EXPECT_EQ(j.blocked_by, "settings");
    EXPECT_TRUE(j.message->starts_with("Protocol in Settings is set to Vantoro TCP")) << *j.message;

    // A server that wants a newer program: failed before any worker runs.
    // (Verdicts are kept per server for the whole run, so a fresh state asks.)
    Runner fresh;
    ASSERT_TRUE(fresh.server);
    // Replaces the server's answer about its version with one that asks for a desktop program of
    // at least 2.16.1.
    testserver::Script old;
    old.body =
        R"({"version":"2.16.1","minClient":{"desktop":"2.16.1","cli":"2.0.0"},"capabilities":[]})";
    fresh.server->https().script("/api/v1/version", old);
    const auto t2 = fresh.download("old.bin", 1024);
    const uint64_t id = fresh.start(t2, std::nullopt);
    ASSERT_TRUE(fresh.wait_settled(id));
    j = fresh.job(id);
    EXPECT_EQ(j.state, JobState::Failed);
    EXPECT_NE(j.message->find("needs Vantoro Desktop 2.16.1 or later"), std::string::npos)
        << *j.message;
    // No details and no result on the server: no worker ran whose lines could be kept, and no
    // transfer was attempted.
    EXPECT_FALSE(j.details);
    EXPECT_TRUE(fresh.server->results(t2).empty());
}

// A file system of 2 MiB of its own, removed with the test.
struct SmallDisk {
    fs::path at;
    bool mounted = false;
    explicit SmallDisk(fs::path where) : at(std::move(where)) {
        fs::create_directories(at);
        // Mounting needs privileges that many users lack. The outcome is kept, so that the test
        // can skip and the destructor does not unmount what was not mounted.
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
        // on it open.
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

TEST(RunEndToEnd, FullDiskGivesItsSentence) {
    Runner r;
    ASSERT_TRUE(r.server);
    // Declared after the Runner, so it is unmounted first and the scratch folder can then be
    // removed.
    SmallDisk disk(r.dir / "small");
    if (!disk.mounted) GTEST_SKIP() << "this user cannot mount a small file system";
    r.settings([](Settings& s) { s.transport = Transport::Tcp; });
    // 4 MiB cannot fit on the 2 MiB file system, so the write fails partway with error 28, the
    // system's "no space left on device", which the details must show.
    const uint64_t id = r.start(r.download("big.bin", 4 * 1024 * 1024), disk.at);
    ASSERT_TRUE(r.wait_settled(id));
    Job j = r.job(id);
    EXPECT_EQ(j.state, JobState::Failed);
    EXPECT_EQ(j.message, "The disk is full. Free some space, then choose Retry to continue.")
        << j.details.value_or("");
    EXPECT_NE(j.details.value_or("").find("(os error 28)"), std::string::npos) << *j.details;
}

TEST(RunEndToEnd, PauseTellsTheServerFirst) {
    struct Case {
        const char* name;
        std::chrono::milliseconds answer_after;
        std::chrono::milliseconds at_least, at_most;
    };
    // The lower bound shows that the pause waits for the server's answer, the upper bound that it
    // does not wait for ever. In the second case the answer takes 8 s, so ending within 4.5 s
    // means that the pause went on without it.
    const Case cases[] = {
        {"answered in 100 ms", 100ms, 100ms, 1800ms},
        {"never answered", 8000ms, 1900ms, 4500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner r;
        ASSERT_TRUE(r.server);
        testserver::Script stop;
        stop.body = R"({"stopped":true})";
        stop.delay = c.answer_after;
        r.server->https().script(std::string(kStopPath), stop);
        const auto t = r.download("paused.bin", 8 * 1024 * 1024, 1'000'000);
        const uint64_t id = r.start(t, std::nullopt);
        // Pausing before there is a worker would be a different case, so the child must exist
        // before the clock starts.
        ASSERT_GT(r.worker_pid(id), 0);
        const auto t0 = Clock::now();
        pause_job(*r.state, id);
        ASSERT_TRUE(r.wait_settled(id));
        const auto took = Clock::now() - t0;
        // The worker's outcome line, saying it was stopped, reads as the pause.
        EXPECT_EQ(r.job(id).state, JobState::Paused);
        EXPECT_FALSE(r.job(id).message) << *r.job(id).message;
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        const auto stops = r.stops();
        // Exactly one stop request, with the pause as its reason: a second one would mean that the
        // window and something else both told the server.
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_NE(stops[0].body.find("\"reason\":\"paused\""), std::string::npos) << stops[0].body;
    }
}

TEST(RunEndToEnd, QuitPausesEverythingWithinTwoSeconds) {
    Runner r;
    ASSERT_TRUE(r.server);
    testserver::Script stop;
    stop.body = R"({"stopped":true})";
    // Longer than the 3 s allowed below, so quitting cannot pass by waiting for the answers.
    stop.delay = 5000ms;
    r.server->https().script(std::string(kStopPath), stop);
    r.settings([](Settings& s) { s.parallel = 3; });
    std::vector<uint64_t> ids;
    std::vector<pid_t> pids;
    // Four jobs with room for three: the first three get workers and the fourth stays queued, so
    // both kinds are there when the quit comes.
    for (int i = 0; i < 4; ++i)
        ids.push_back(
            r.start(r.download("q" + std::to_string(i) + ".bin", 8 * 1024 * 1024, 1'000'000),
                    std::nullopt));
    for (int i = 0; i < 3; ++i) pids.push_back(r.worker_pid(ids[i]));
    EXPECT_EQ(r.job(ids[3]).state, JobState::Queued);
    const auto t0 = Clock::now();
    // There is no wait after this call: when it returns, the states and the saved file must
    // already be final, as the window is about to close.
    stop_all_workers(*r.state);
    EXPECT_LT(Clock::now() - t0, 3s);
    for (uint64_t id : ids) EXPECT_EQ(r.job(id).state, JobState::Paused);
    const std::string saved = r.saved_jobs();
    EXPECT_EQ(saved.find("\"running\""), std::string::npos);
    EXPECT_EQ(saved.find("\"queued\""), std::string::npos);
    EXPECT_NE(saved.find("closed while this was copying"), std::string::npos);
    EXPECT_NE(saved.find("closed while this waited its turn"), std::string::npos);
    // Three and not four: the queued job had no worker and no transfer the server needed to hear
    // about.
    EXPECT_EQ(r.stops().size(), 3u);
    // No worker is left: each is gone or ended awaiting its reaping.
    std::this_thread::sleep_for(200ms);
    for (pid_t pid : pids) {
        // In this file the state letter follows the closing bracket of the program's name, so ")
        // Z" means ended but not yet reaped. An empty text means that the process is gone.
        const std::string stat = testing::file_text("/proc/" + std::to_string(pid) + "/stat");
        EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << pid;
    }
}

TEST(RunEndToEnd, ChangedLanesRestartTheRun) {
    // The stopped worker tells the server, so the new run connects at its
    // first try on either transport and the card never shows a retry.
    for (Transport transport : {Transport::Tcp, Transport::Udp}) {
        SCOPED_TRACE(std::string(transport_word(transport)));
        Runner r;
        ASSERT_TRUE(r.server);
        r.settings([&](Settings& s) { s.transport = transport; });
        const auto t = r.download("lanes.bin", 6 * 1024 * 1024, 2'000'000);
        const uint64_t id = r.start(t, std::nullopt);
        const pid_t first = r.worker_pid(id);
        ASSERT_GT(first, 0);
        // Waits until the first run has reported its lanes, so that the change meets a transfer
        // under way and has to restart it.
        ASSERT_TRUE(r.wait(id, [](const Job& j) { return j.lanes_running > 0; }));
        change_lanes(*r.state, id, 2);
        // The run starts again with its new lanes, and no try of it fails.
        std::string retried;
        // Called from inside both wait conditions, so every job copy that is polled is also
        // searched for a phase such as "Try 2 stopped". A retry that is over before the end is
        // still remembered.
        auto note_retry = [&](const Job& j) {
            if (j.phase.starts_with("Try ")) retried = j.phase;
        };
        ASSERT_TRUE(r.wait(id, [&](const Job& j) {
            note_retry(j);
            return j.state == JobState::Running && j.lanes_running == 2;
        }));
        // The same condition as wait_settled, written out so that the retry check keeps running
        // until the end.
        ASSERT_TRUE(r.wait(id, [&](const Job& j) {
            note_retry(j);
            return !is_active(j.state) && !j.worker_control;
        }));
        EXPECT_EQ(retried, "");
        // The lanes now count as chosen on the card, as change_lanes was given the number 2.
        EXPECT_EQ(r.job(id).lanes_from, "card");
        EXPECT_EQ(r.job(id).state, JobState::Done) << r.job(id).details.value_or("");
        EXPECT_EQ(ts::b3sum(r.dir / "downloads" / "lanes.bin"),
                  ts::b3sum(r.dir / "served" / "lanes.bin"));
    }
}

// A job whose server no longer takes its link: failed with the sentence for
// that, waiting for a new link; Retry cannot start it.
void expect_needs_new_link(Runner& r, uint64_t id) {
    // A failed ASSERT returns from this helper alone, not from the test that called it.
    ASSERT_TRUE(r.wait_settled(id));
    const Job j = r.job(id);
    EXPECT_EQ(j.state, JobState::Failed);
    EXPECT_TRUE(j.needs_new_link) << j.details.value_or("");
    // The message names the server by its HTTPS address, whichever transport was used for the
    // attempt.
    const std::string host = "127.0.0.1:" + std::to_string(r.server->https().port());
    EXPECT_TRUE(j.message && j.message->starts_with(host + " no longer takes this link."))
        << j.message.value_or("") << "\n"
        << j.details.value_or("");
    // Empty even where the settings force a protocol: unlike a closed TCP port, a dead link is not
    // something the settings can cure.
    EXPECT_EQ(j.blocked_by, "");
    EXPECT_FALSE(start_or_queue_job(*r.state, id, true));
}

TEST(RunEndToEnd, AWithdrawnTicketNeedsANewLink) {
    Runner r;
    ASSERT_TRUE(r.server);
    for (Transport transport : {Transport::Udp, Transport::Auto}) {
        SCOPED_TRACE(std::string(transport_word(transport)));
        r.settings([&](Settings& s) { s.transport = transport; });
        const auto t = r.download("gone-" + std::string(transport_word(transport)), 64 * 1024);
        // Withdrawn before the job starts, so the very first contact meets a ticket that the
        // server refuses.
        r.server->revoke(t);
        expect_needs_new_link(r, r.start(t, std::nullopt));
    }
}

// The server as it ships: every capability, every ticket on its ticket API.
WorkerServerOptions as_a_server_ships() {
    WorkerServerOptions options;
    options.capabilities = testserver::every_capability();
    options.ticket_api = true;
    return options;
}

// A server restarted on the same ports knows none of the links it gave out
// before: its transfer ports stay silent or close the handshake, and its
// ticket API refuses the ticket. Whatever the route, the link is what failed.
TEST(RunEndToEnd, ALinkFromBeforeTheServerRestartedNeedsANewLink) {
    Runner r(as_a_server_ships());
    ASSERT_TRUE(r.server);
    for (Transport transport :
         {Transport::Udp, Transport::Tcp, Transport::Https, Transport::Auto}) {
        SCOPED_TRACE(std::string(transport_word(transport)));
        r.settings([&](Settings& s) { s.transport = transport; });
        const auto t = r.download("old-" + std::string(transport_word(transport)), 64 * 1024);
        // The order matters: the ticket is issued first and the restart then makes the server
        // forget it. Each round needs a new ticket, since the restart before it has wiped the
        // older ones.
        ASSERT_TRUE(r.server->restart());
        expect_needs_new_link(r, r.start(t, std::nullopt));
    }
}

// Automatic, as a user meets it: the server is down, so the job fails as an
// unreachable server that Retry may continue; it comes back restarted, and
// Retry ends with the link, not with another unreachable server.
TEST(RunEndToEnd, RetryOnAServerThatCameBackRestartedAsksForANewLink) {
    Runner r(as_a_server_ships());
    ASSERT_TRUE(r.server);
    r.settings([&](Settings& s) { s.transport = Transport::Auto; });
    const auto t = r.download("down-then-restarted", 64 * 1024);
    // Declared outside the callback because the job that fails while the server is down is the one
    // retried afterwards.
    uint64_t id = 0;
    // The callback runs while the server is down. The ASSERT inside it ends just the callback,
    // after which the restart goes on.
    ASSERT_TRUE(r.server->restart([&] {
        id = r.start(t, std::nullopt);
        ASSERT_TRUE(r.wait_settled(id));
        const Job j = r.job(id);
        EXPECT_TRUE(j.message && j.message->starts_with("Vantoro could not reach 127.0.0.1:"))
            << j.message.value_or("");
        // An unreachable server says nothing about the link, so the job must stay open to Retry at
        // this point.
        EXPECT_FALSE(j.needs_new_link);
    }));
    ASSERT_TRUE(start_or_queue_job(*r.state, id, false));
    expect_needs_new_link(r, id);
}

TEST(RunEndToEnd, ReceivePortalSendIsFinishedAndFollowedToItsVerdict) {
    const std::string ok_line =
        R"({"ok":true,"verified":true,"blake3":"ab","bytes":5,"resumed_bytes":0,"reused_bytes":0,"seconds":1.0,"error":null,"no_answer":false})";
    const std::string failed_line =
        R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,"reused_bytes":0,"seconds":1.0,"error":"x","no_answer":false})";
    // Builds the server's receipt with a given scan state; the finish answer and the status answer
    // both use it.
    auto receipt = [](std::string_view scan) {
        return R"({"submissionId":"s1","files":[],"bytes":5,"scanState":")" + std::string(scan) +
               R"(","emailedTo":null})";
    };
    struct Case {
        const char* name;
        std::string outcome;
        uint16_t finish_status;
        std::string finish_body;
        std::string final_scan;           // empty: no finish asked for
        std::vector<std::string> stages;  // seen in the snapshots, in order
        bool unconfirmed;
    };
    // "clean" in the first case differs from the "blocked" of the status script, so it also shows
    // that a final finish answer is kept. "scanned first" starts with "scanning" and has to end
    // with the "blocked" that the status answer brings.
    const Case cases[] = {
        {"final at once", ok_line, 200, receipt("clean"), "clean", {"finishing", "done"}, false},
        {"scanned first",
         ok_line,
         200,
         receipt("scanning"),
         "blocked",
         {"finishing", "scanning", "done"},
         false},
        {"finish refused",
         ok_line,
         500,
         R"({"error":{"code":"x","message":"broken"}})",
         "",
         {"finishing", "done"},
         true},
        {"upload failed", failed_line, 200, receipt("clean"), "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner r;
        ASSERT_TRUE(r.server);
        testserver::Script finish;
        finish.status = c.finish_status;
        finish.body = c.finish_body;
        r.server->https().script("/api/v1/receive/desktop/finish", finish);
        testserver::Script status;
        status.body = R"({"state":"done","via":"portal","receipt":)" + receipt("blocked") + "}";
        r.server->https().script("/api/v1/receive/desktop/status", status);

        const fs::path script = r.dir / "worker.sh";
        // Stands in for the worker: it reads its input to the end, then prints the outcome line
        // and exits. The line sits in single quotes, so the outcome text must not contain one.
        testing::put_file(script, "#!/bin/sh\ncat >/dev/null; echo '" + c.outcome + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        std::vector<std::string> stages;
        std::mutex stages_lock;
        // A state of its own with the script as its program and no job runner, because run_worker
        // is called directly below. It is declared after stages and their lock, which its callback
        // uses, and so is destroyed before them.
        auto state =
            load_state(Store{r.dir / "settings", std::make_shared<ChecksumCache>()}, script,
                       r.dir / "downloads", [&](Snapshot snap) {
                           std::lock_guard lock(stages_lock);
                           // A stage is noted when it differs from the last one, so many snapshots
                           // of one stage leave a single entry and the order stays.
                           for (const auto& p : snap.jobs)
                               if (p.job->receive &&
                                   (stages.empty() || stages.back() != p.job->receive->stage))
                                   stages.push_back(p.job->receive->stage);
                       });
        // The job is put together as it stands in the middle of a send: running, with a receive
        // part that holds the server's address and the token for the upload.
        Job j;
        j.id = 1;
        j.state = JobState::Running;
        j.ticket_text = "ticket";
        j.receive.emplace();
        j.receive->stage = "sending";
        j.receive->origin = r.server->https().address();
        j.receive->upload_token = receive::UploadToken("token-1");
        auto control = std::make_shared<WorkerControl>();
        // The job and run_worker must hold the same control object, as it ties the stored job to
        // this run.
        j.worker_control = control;
        state->lock()->jobs.emplace_back(std::move(j));
        WorkerJob job;
        job.ticket = "ticket";
        job.local = (r.dir / "downloads").string();
        // Runs on this thread, so everything that follows the upload, the finish and the wait for
        // the scan included, is over when it returns.
        run_worker(*state, 1, control, std::move(job));

        const Job got = **state->lock()->find_job(1);
        size_t finishes = 0;
        for (const auto& q : r.server->https().requests()) {
            if (q.path != "/api/v1/receive/desktop/finish") continue;
            ++finishes;
            EXPECT_EQ(q.header("x-vantoro-upload"), "token-1");
        }
        // Expects no finish request just for the failed upload. The refused finish also has an
        // empty final_scan, but unconfirmed is set there, so one request is expected and it is not
        // repeated after the 500.
        EXPECT_EQ(finishes, c.final_scan.empty() && !c.unconfirmed ? 0u : 1u);
        if (!c.final_scan.empty()) {
            ASSERT_TRUE(got.receive->receipt);
            EXPECT_EQ(got.receive->receipt->scan_state, c.final_scan);
        }
        // Compared as a yes or no, so the sentence has to appear in the refused case and be absent
        // in the others. A job without a message counts as no.
        EXPECT_EQ(got.message && got.message->starts_with(
                                     "The files are across, but the server did not confirm them: "),
                  c.unconfirmed)
            << got.message.value_or("");
        std::lock_guard lock(stages_lock);
        // "sending" is the stage the job was given at the start. Whether a snapshot shows it does
        // not matter here, so it is dropped before the comparison.
        std::vector<std::string> seen;
        for (const auto& st : stages)
            if (st != "sending") seen.push_back(st);
        EXPECT_EQ(seen, c.stages);
    }
}

}  // namespace
}  // namespace vantoro::desktop
