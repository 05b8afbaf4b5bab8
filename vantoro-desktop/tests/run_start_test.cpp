/*
 * Checks how an offer becomes a job and how that job is queued, started and handed to a worker. A
 * small fixture loads an application state over a scratch folder, and the tests put offers, jobs
 * and settings into it by hand under the state's lock. With one slot allowed and a running job
 * holding it, a new job stays queued, so its fields can be read before anything runs. The lanes
 * test launches a real process, a shell script that stores the job it is given, and the last test
 * builds such a job directly without a state.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/snapshot.hpp"
#include "vantoro/desktop/run/run_worker.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;

struct Start {
    fs::path dir = testing::scratch_folder();
    // No starter: queued jobs stay queued, running ones are set up by hand.
    std::shared_ptr<AppState> state = load_state(Store{}, "/bin/true", dir, {});
    ~Start() { fs::remove_all(dir); }

    // Puts one copy in the list and returns another, so a test can change its copy, even the id,
    // while the list keeps the offer as it was. The host has capitals so that the known hosts can
    // show it in lower case.
    LinkOffer offer(uint64_t id) {
        LinkOffer o;
        o.id = id;
        o.ticket.host = "Files.Example.com";
        o.ticket.direction = "download";
        o.ticket.file_name = "f1";
        o.ticket_text = "ticket-1";
        o.local = dir / "down";
        state->lock()->offers.push_back(o);
        return o;
    }
    // The job must be in the list. The copy is made before the temporary lock ends with the
    // statement.
    Job job(uint64_t id) { return **state->lock()->find_job(id); }
};

TEST(StartJob, RefusalsChangeNothing) {
    Start s;
    s.state->lock()->jobs.emplace_back(make_job(1, JobState::Running));
    s.state->lock()->jobs.emplace_back(make_job(2, JobState::Queued));
    struct Case {
        const char* name;
        std::function<void(LinkOffer&)> change;
        std::string refusal;
    };
    // The second refusal names f2 although the offer's file is f1, so the name comes from the job
    // to be continued. The bytes FF and FE cannot occur in UTF-8 text.
    const Case cases[] = {
        {"continues a running job", [](LinkOffer& o) { o.continues = 1; },
         "f1 is already being copied. Follow it in the list."},
        {"continues a queued job", [](LinkOffer& o) { o.continues = 2; },
         "f2 is already in the queue. Press Start now on it to copy it at once."},
        {"local not UTF-8", [](LinkOffer& o) { o.local = "/tmp/\xff"; },
         "path contains invalid UTF-8 characters"},
        {"item not UTF-8",
         [](LinkOffer& o) {
             o.ticket.folder = true;
             o.items = {OfferItem{"/tmp/\xfe"}};
         },
         "path contains invalid UTF-8 characters"},
        {"folder send without items", [](LinkOffer& o) { o.ticket.folder = true; },
         "Choose files or folders to send first."},
        {"no local", [](LinkOffer& o) { o.local.reset(); }, "Choose a file to send first."},
        {"sent file is a folder",
         [&](LinkOffer& o) {
             o.ticket.direction = "upload";
             o.local = s.dir;
         },
         s.dir.string() + " is not a file Vantoro can send."},
        {"offer gone", [](LinkOffer& o) { o.id = 999; },
         "This link has already been used or dismissed."},
    };
    for (const auto& c : cases) {
        LinkOffer o = s.offer(10);
        c.change(o);
        auto r = create_job_from_offer(s.state, o);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.refusal) << c.name;
        auto lock = s.state->lock();
        EXPECT_EQ(lock->jobs.size(), 2u) << c.name;
        EXPECT_EQ(lock->jobs[0]->state, JobState::Running) << c.name;
        EXPECT_EQ(lock->jobs[1]->state, JobState::Queued) << c.name;
        // The offer stays after a refusal, so it can be corrected and started again. The list is
        // emptied at the end because each case adds its own offer 10.
        EXPECT_EQ(lock->offers.size(), 1u) << c.name;
        EXPECT_TRUE(lock->settings.known_hosts.empty()) << c.name;
        lock->offers.clear();
    }
}

TEST(StartJob, TheLinkFlowStartsOffersThroughTheRunner) {
    Start s;
    s.state = load_state(Store{}, "/bin/true", s.dir, {}, job_runner());
    LinkOffer o = s.offer(10);
    o.id = 11;  // not in the list
    auto refused = s.state->runner.create_job_from_offer(s.state, o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This link has already been used or dismissed.");
    {
        auto lock = s.state->lock();
        lock->settings.parallel = 1;
        lock->jobs.emplace_back(make_job(1, JobState::Running));
        // The next job made gets id 5, which is how the test finds it below.
        lock->next_id = 5;
    }
    EXPECT_TRUE(s.state->runner.create_job_from_offer(s.state, s.offer(12)));
    EXPECT_EQ(s.job(5).state, JobState::Queued);
}

TEST(StartJob, TheLinksPageAndReplaceFlagReachTheJob) {
    struct Case {
        std::optional<std::string> again;
        bool replace;
        // `saved` is the page kept in the job and in the jobs file, `memory_only` the one kept out
        // of that file, and `retry_at` the host, with its port if given, that is published.
        std::optional<std::string> saved, memory_only, retry_at;
    };
    // A path that starts with /r/ or /send/ goes to `portal_link` and stays out of the saved jobs.
    // Bare /r has no second slash and is saved like an ordinary page.
    const Case cases[] = {
        {"https://files.example.com:8443/t/abc?x=1", false,
         "https://files.example.com:8443/t/abc?x=1", std::nullopt, "files.example.com:8443"},
        {"https://portal.example/r/abc", true, std::nullopt, "https://portal.example/r/abc",
         "portal.example"},
        {"https://portal.example/send/abc", false, std::nullopt, "https://portal.example/send/abc",
         "portal.example"},
        // Only the path's start counts: neither a deeper "r/" nor "rr/".
        {"https://portal.example/x/r/abc", false, "https://portal.example/x/r/abc", std::nullopt,
         "portal.example"},
        {"https://portal.example/rr/abc", false, "https://portal.example/rr/abc", std::nullopt,
         "portal.example"},
        {"https://portal.example/r", false, "https://portal.example/r", std::nullopt,
         "portal.example"},
        {std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.again.value_or("no page"));
        Start s;
        LinkOffer o = s.offer(10);
        o.again = c.again;
        o.replace = c.replace;
        {
            // Every slot is busy, so the job waits in the queue.
            auto lock = s.state->lock();
            lock->settings.parallel = 1;
            lock->jobs.emplace_back(make_job(1, JobState::Running));
            lock->next_id = 3;
        }
        ASSERT_TRUE(create_job_from_offer(s.state, o));
        const Job j = s.job(3);
        EXPECT_EQ(j.again, c.saved);
        EXPECT_EQ(j.portal_link, c.memory_only);
        EXPECT_EQ(published_fields(j).retry_at, c.retry_at);
        EXPECT_EQ(j.replace,
                  c.replace ? std::vector<std::string>{"f1"} : std::vector<std::string>{});
        auto saved = write_jobs_json(s.state->lock()->jobs);
        ASSERT_TRUE(saved);
        if (c.memory_only) {
            // The whole text is searched, so the link may not turn up under another field either.
            EXPECT_EQ(saved->find(*c.memory_only), std::string::npos) << *saved;
        }
    }
}

TEST(StartJob, ContinuingOfferTakesThePausedJobsPlace) {
    Start s;
    {
        auto lock = s.state->lock();
        lock->settings.parallel = 1;
        lock->jobs.emplace_back(make_job(1, JobState::Running));  // every slot busy
        // What this job has learned and copied so far has to survive in the new one. The offer
        // brings no page of its own, so the old `again` stays too.
        Job old = make_job(5, JobState::Paused);
        old.keep = {"k"};
        old.lanes = 3;
        old.carried_bps = 7000;
        old.done = 400;
        old.again = "https://files.example.com/again";
        lock->jobs.emplace_back(old);
        lock->next_id = 9;
    }
    LinkOffer o = s.offer(10);
    o.continues = 5;
    ASSERT_TRUE(create_job_from_offer(s.state, o));
    auto lock = s.state->lock();
    // Still two jobs, with the same id in the same place and the id counter untouched: the offer's
    // job replaces the old one.
    ASSERT_EQ(lock->jobs.size(), 2u);
    const Job& j = *lock->jobs[1];
    EXPECT_EQ(j.id, 5u);
    EXPECT_EQ(j.state, JobState::Queued);
    EXPECT_FALSE(j.worker_control);
    EXPECT_EQ(j.keep, std::vector<std::string>{"k"});
    EXPECT_EQ(j.lanes, 3);
    EXPECT_EQ(j.carried_bps, 7000u);
    EXPECT_EQ(j.done, 400u);
    EXPECT_EQ(j.again, "https://files.example.com/again");
    EXPECT_EQ(lock->next_id, 9u);
    EXPECT_TRUE(lock->offers.empty());
    EXPECT_EQ(lock->settings.known_hosts, std::vector<std::string>{"files.example.com"});
    // The fixture does not make this folder, so it was made along with the job, while the job
    // still waits in the queue.
    EXPECT_TRUE(fs::is_directory(s.dir / "down"));
}

TEST(StartJob, RetryAndStartNowRefusals) {
    Start s;
    {
        // Job 3 cannot be retried without a new link, and 99 below is not in the list at all. Job
        // 1 holds the one slot, so job 5 is queued and not run.
        auto lock = s.state->lock();
        lock->jobs.emplace_back(make_job(1, JobState::Running));
        lock->jobs.emplace_back(make_job(2, JobState::Done));
        Job dead = make_job(3, JobState::Failed);
        dead.needs_new_link = true;
        lock->jobs.emplace_back(dead);
        lock->jobs.emplace_back(make_job(4, JobState::Paused, 100, false));
        lock->jobs.emplace_back(make_job(5, JobState::Paused));
        lock->settings.parallel = 1;
    }
    for (uint64_t id : {1, 2, 3, 4, 99})
        EXPECT_FALSE(start_or_queue_job(*s.state, id, false)) << id;
    // A slot is busy: the paused job waits its turn, to continue when it runs.
    EXPECT_TRUE(start_or_queue_job(*s.state, 5, false));
    EXPECT_EQ(s.job(5).state, JobState::Queued);
    EXPECT_TRUE(s.job(5).continuing);
}

TEST(StartJob, LanesAndTransportSources) {
    struct Case {
        // Zero lanes on the card, for the server or in the settings means no choice there, and the
        // next of them in that order is asked.
        uint8_t card;
        std::optional<ServerSettings> server;
        uint8_t settings_lanes;
        Transport settings_transport;
        std::string from;
        std::optional<std::pair<std::string, Transport>> forced;
        uint8_t lanes;  // what the worker is given
        std::string transport;
    };
    auto saved = [](uint8_t lanes, Transport t, bool auto_update) {
        ServerSettings s;
        s.host = "files.example.com";
        s.lanes = lanes;
        s.transport = t;
        s.auto_update = auto_update;
        return s;
    };
    // Case one: the card's 4 beats the server's 6 and the settings' 2, while the transport is the
    // server's tcp. Case two: the card has 0, so the server's 6 counts, and its Auto leaves the
    // transport to the settings' udp. Case three: card and server have 0, so the settings' 2
    // counts; the server's Https has `auto_update` set and does not count as forced. Case four:
    // nothing is chosen anywhere.
    const Case cases[] = {
        {4, saved(6, Transport::Tcp, false), 2, Transport::Udp, "card",
         std::pair{std::string("server"), Transport::Tcp}, 4, "tcp"},
        {0, saved(6, Transport::Auto, false), 2, Transport::Udp, "server",
         std::pair{std::string("settings"), Transport::Udp}, 6, "udp"},
        {0, saved(0, Transport::Https, true), 2, Transport::Auto, "settings", std::nullopt, 2,
         "auto"},
        {0, std::nullopt, 0, Transport::Auto, "auto", std::nullopt, 0, "auto"},
    };
    for (const auto& c : cases) {
        Start s;
        // A worker that keeps the job it is given.
        const fs::path worker = s.dir / "worker.sh";
        // The script copies its standard input to a file named after itself, worker.sh.job, which
        // is read back below. It has to be made executable, and the state is loaded again to use
        // it in place of /bin/true.
        put_file(worker, "#!/bin/sh\ncat > \"$0.job\"\n");
        ::chmod(worker.c_str(), 0700);
        s.state = load_state(Store{}, worker, s.dir, {});
        Job j = make_job(1, JobState::Running);
        j.lanes = c.card;
        auto control = std::make_shared<WorkerControl>();
        j.worker_control = control;
        {
            auto lock = s.state->lock();
            if (c.server) lock->settings.servers = {*c.server};
            lock->settings.lanes = c.settings_lanes;
            lock->settings.transport = c.settings_transport;
            lock->jobs.emplace_back(j);
        }
        start_job(s.state, 1, control, 0, false);
        // The worker here prints nothing: the run soon ends failed.
        while (s.job(1).state == JobState::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Job got = s.job(1);
        EXPECT_EQ(got.lanes_from, c.from);
        ASSERT_EQ(got.transport_override.has_value(), c.forced.has_value()) << c.from;
        if (c.forced) {
            EXPECT_EQ(got.transport_override->source, c.forced->first);
            EXPECT_EQ(got.transport_override->transport, c.forced->second);
        }
        // Read after the run has ended, when the script has had its whole input.
        auto given = read_worker_job(testing::file_text(s.dir / "worker.sh.job"));
        ASSERT_TRUE(given) << c.from;
        EXPECT_EQ(given->lanes, c.lanes) << c.from;
        EXPECT_EQ(given->transport, c.transport) << c.from;
    }
}

// The worker's job is made once as the job starts: the run's settings as
// given, the job's own fields beside them, and no job at all when a path
// cannot be written as text.
TEST(StartJob, TheWorkersJobTakesTheRunsSettingsAndTheJobsOwnFields) {
    Job j = make_job(1, JobState::Running);
    j.local = "/data/send";
    j.items = {"/data/send/a", "/data/send/b"};
    j.carried_bps = 7;
    j.pinned = PinnedFile{"/data", 3, 4};
    WorkerJob settings;
    settings.max_rate_bps = 5;
    settings.lanes = 6;
    settings.transport = "tcp";
    settings.continuing = true;
    settings.hold = true;
    // Starts from the settings and lays the job's fields over them, so comparing the whole struct
    // would show a setting lost on the way as well as a job field missed.
    WorkerJob want = settings;
    want.ticket = "ticket-1";
    want.local = "/data/send";
    want.items = {"/data/send/a", "/data/send/b"};
    want.carried_bps = 7;
    want.pinned = WorkerPin{"/data", 3, 4};
    auto made = worker_job_for(j, settings);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(*made, want);

    // Each kind of path in the job is spoiled in turn. The bad item comes third, so checking the
    // first alone would not do; C3 opens a two-byte character that has no second byte here.
    const std::pair<const char*, std::function<void(Job&)>> bad[] = {
        {"local", [](Job& b) { b.local = "/data/\xff"; }},
        {"item", [](Job& b) { b.items.push_back("/data/send/\xfe"); }},
        {"pinned", [](Job& b) { b.pinned->beneath = "/d\xc3"; }},
    };
    for (const auto& [name, change] : bad) {
        Job b = j;
        change(b);
        auto refused = worker_job_for(b, settings);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().to_string(), kInvalidPathText) << name;
    }
}

}  // namespace
}  // namespace vantoro::desktop
