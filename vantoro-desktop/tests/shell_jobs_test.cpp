// The commands on one job or offer through dispatch_command, on the state
// the window loads (the job runner behind it), with the real program as the
// worker against the loopback test server.

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/app/window_state.hpp"
#include "vantoro/desktop/jobs/existing_target.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::WorkerServer;
using testing::call_command;
using testing::FakeShell;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

// Limit given to each wait on a worker or on a request reaching the server, so a transfer that
// hangs ends as a failed assertion and not as a test run that never returns.
constexpr auto kDeadline = 60s;

// Only the path is filled in and the other fields keep their defaults, since the tests tell
// clashes apart by name alone.
FileClash clash(std::string name) {
    FileClash c;
    c.path = std::move(name);
    return c;
}
// Compared as a whole with the answer of resolve_clashes, so a change of wording in the command
// has to be made here as well.
constexpr std::string_view kOpenLinkAgain =
    "To go on, open the link again from the server and choose Vantoro Desktop.";

// The members depend on their order: the delivery holds on to the shell, the state publishes
// through the delivery, and the folder comes first so that it is destroyed last, after everything
// that may still use files in it. A test builds its jobs either through the server and the real
// commands (served, open_and_start) or by placing them in the list (ticketed, add), then calls run
// and checks the job, the files on disk and what the server was told.
struct JobCommands : ::testing::Test {
    ts::ScratchDir dir;
    std::unique_ptr<WorkerServer> server = test_support::must_start();
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::shared_ptr<AppState> state;

    JobCommands() {
        // A constructor cannot use a fatal assertion, so a server that did not start leaves the
        // state null. This is why each test begins by asserting both.
        if (!server) return;
        // The trust is set up before the state is loaded and in the same settings folder that the
        // Store is given, so the state already finds it there.
        test_support::trust_as_the_window(*server, dir / "settings", dir / "home");
        state =
            load_window_state(Store{dir / "settings", std::make_shared<ChecksumCache>()},
                              VANTORO_DESKTOP_PROGRAM, dir / "downloads", delivery->publisher());
    }
    ~JobCommands() override {
        // The workers must end before the members do, because they write into the scratch folder
        // and talk to the server. The added certificates are set through a free function and would
        // outlive this fixture, so they are cleared even when no state was loaded.
        if (state) stop_all_workers(*state);
        tls::set_added_certificates({});
    }

    Answer run(std::string_view name, const std::string& args) {
        // The answer must be there when call_command returns. A refusal counts as an answer too,
        // so callers compare the result with either "null" or the expected error text.
        auto r = call_command(shell, state, name, args);
        EXPECT_TRUE(r->handled && r->answered) << name;
        return r->answer;
    }
    // Gives a copy made under the lock, so a test can look at it while a worker goes on changing
    // the original. The id must be in the list, as the result of find_job is dereferenced without
    // a check.
    Job job(uint64_t id) { return **state->lock()->find_job(id); }
    bool wait(uint64_t id, const std::function<bool(const Job&)>& ready) {
        // Each poll takes the lock anew through job(), which leaves it free between polls for the
        // updates the test is waiting for.
        return test_time::eventually([&] { return ready(job(id)); }, kDeadline);
    }
    bool wait_settled(uint64_t id) {
        // Both conditions are needed: the state must have left the active ones and the worker's
        // control must have been let go. Checking files or server requests on the state alone
        // could run side by side with a worker that is still finishing.
        return wait(id, [](const Job& j) { return !is_active(j.state) && !j.worker_control; });
    }
    // Puts the job straight into the list without a command, so tests can set up states that would
    // be hard to reach through the page.
    void add(Job j) { state->lock()->jobs.emplace_back(std::move(j)); }

    testserver::TransferTicket served(const std::string& name, size_t bytes, double rate = 0) {
        // The source lies in "served" and downloads go to "downloads", so both copies exist side
        // by side under one name and can be compared.
        const fs::path source = dir / "served" / name;
        fs::create_directories(source.parent_path());
        ts::write_file(source, ts::random_bytes(bytes, bytes));
        testserver::TransferSpec spec;
        spec.path = source;
        // A rate above 0 slows the transfer down, which gives a test time to act while it is still
        // running.
        spec.max_rate = rate;
        return server->issue(spec);
    }
    // Opens the ticket's link as the page does and starts its offer; the job's id.
    uint64_t open_and_start(const testserver::TransferTicket& t) {
        EXPECT_EQ(run("open_link", R"({"text":")" + t.link() + R"("})"), Answer("null"));
        uint64_t offer = 0, next = 0;
        {
            auto lock = state->lock();
            // Exactly one offer is expected even when a test opens several links in turn, so
            // starting an offer must also take it off the list.
            EXPECT_EQ(lock->offers.size(), 1u);
            if (!lock->offers.empty()) offer = lock->offers.back().id;
            // Read before the start command, because the new job receives this id. It holds as
            // long as nothing else takes an id between here and the start; the block also lets go
            // of the lock before that command needs the state.
            next = lock->next_id;
        }
        EXPECT_EQ(run("start", R"({"offer":)" + std::to_string(offer) + "}"), Answer("null"));
        return next;
    }
    // The bodies the server received on the path ending in `what`, for the lane.
    std::vector<std::string> told(std::string_view what, const testserver::TransferTicket& t) {
        std::vector<std::string> out;
        // All tickets of a test share one server, so the ticket's first id, found in the request
        // body, tells which transfer a request belongs to.
        const std::string lane = "\"lane\":" + std::to_string(t.ids.front());
        for (const auto& r : server->https().requests())
            if (r.path.ends_with(what) && r.body.find(lane) != std::string::npos)
                out.push_back(r.body);
        return out;
    }
    // A job made up from a ticket of the server, its text kept or not.
    Job ticketed(uint64_t id, JobState s, const testserver::TransferTicket& t, bool text = true) {
        // The last argument leaves the job without a ticket text, so it has one only if it is set
        // below from the real link. A job without it cannot be started and the server cannot be
        // told about it.
        Job j = testing::make_job(id, s, 100, false);
        j.ticket.file_name = t.name;
        // This is the folder and not the file: the final path and the partial files are found from
        // it together with the ticket's file name.
        j.local = dir / "downloads";
        if (text) j.ticket_text = t.link();
        return j;
    }
};

TEST_F(JobCommands, AStartedLinkRunsItsWorker) {
    ASSERT_TRUE(server && state);
    const auto t = served("started.bin", 1'500'000);
    const uint64_t id = open_and_start(t);
    // The worker is a process of its own, so the failure message prints the state, phase, message
    // and details the job was left with.
    ASSERT_TRUE(wait_settled(id)) << job_state_word(job(id).state) << " " << job(id).phase << " "
                                  << job(id).message.value_or("") << " "
                                  << job(id).details.value_or("");
    EXPECT_EQ(job(id).state, JobState::Done) << job(id).details.value_or("");
    // The state only repeats what the worker reported; the checksums show that the bytes really
    // arrived under the expected name.
    EXPECT_EQ(ts::b3sum(dir / "downloads" / "started.bin"),
              ts::b3sum(dir / "served" / "started.bin"));
}

TEST_F(JobCommands, PauseAndCancelByState) {
    ASSERT_TRUE(server && state);
    const auto queued = served("queued.bin", 10), paused = served("paused.bin", 10),
               restored = served("restored.bin", 10), done = served("done.bin", 10),
               to_pause = served("to-pause.bin", 10);
    // Partial files of the paused downloads.
    for (const auto& name : {"paused.bin", "restored.bin"}) {
        // Both paused jobs get partial files, one with its ticket text and one without, because
        // cancel has to delete them whether or not the server can be told.
        const auto side = partial_file_paths(dir / "downloads", name);
        fs::create_directories(dir / "downloads");
        ts::write_text(side.part, "part");
        ts::write_text(side.resume, "resume");
    }
    // One running job fills the only slot, so the queued ones stay queued.
    state->lock()->settings.parallel = 1;
    // No worker stands behind this job. Its state alone counts against the limit, so the slot
    // stays taken for the whole test.
    add(testing::make_job(6, JobState::Running, 100, false));
    add(ticketed(1, JobState::Queued, queued));
    add(ticketed(2, JobState::Paused, paused));
    add(ticketed(3, JobState::Paused, restored, false));
    Job finished = ticketed(4, JobState::Done, done);
    // A finished job that still waits for a link: cancel must clear this flag and yet leave the
    // state at Done.
    finished.waiting_for_link = true;
    add(finished);
    Job waiting = ticketed(5, JobState::Queued, to_pause);
    // Set so that the check after the loop can show that pausing removes a message that no longer
    // applies.
    waiting.message = "Waiting for a free slot.";
    add(waiting);

    struct Case {
        const char* command;
        uint64_t job;
        JobState expect;
    };
    // The rows run in order on the same jobs, so a row can depend on the one before: the second
    // pause of job 5 finds it already paused.
    const Case cases[] = {
        {"pause", 5, JobState::Paused},  // queued: paused at once, the server not told
        {"pause", 5, JobState::Paused},  // paused: nothing happens
        {"pause", 4, JobState::Done},
        {"cancel", 1, JobState::Cancelled},  // queued: the server hears "cancelled"
        {"cancel", 2, JobState::Cancelled},  // paused: the server is asked to stop
        {"cancel", 3, JobState::Cancelled},  // no ticket text: nobody is told
        {"cancel", 4, JobState::Done},       // done stays done, no longer waiting
        {"cancel", 99, JobState::Done},      // not in the list: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.job));
        // Every row is answered with "null", even when the command changes nothing, so the effect
        // has to be read from the job itself.
        EXPECT_EQ(run(c.command, R"({"job":)" + std::to_string(c.job) + "}"), Answer("null"));
        // Job 99 does not exist and job() would dereference nothing, so the expected state in that
        // row is not compared.
        if (c.job != 99) {
            EXPECT_EQ(job(c.job).state, c.expect);
        }
    }
    EXPECT_FALSE(job(5).message);
    EXPECT_FALSE(job(4).waiting_for_link);
    for (const auto& name : {"paused.bin", "restored.bin"}) {
        const auto side = partial_file_paths(dir / "downloads", name);
        EXPECT_FALSE(fs::exists(side.part)) << name;
        EXPECT_FALSE(fs::exists(side.resume)) << name;
    }
    const std::string saved = testing::file_text(dir / "settings" / "transfers.json");
    // Jobs 1 and 5 began as queued and neither is now, so the word must be gone from the saved
    // list. The quotes on both sides matter: the file name "queued.bin" does not match.
    EXPECT_EQ(saved.find("\"queued\""), std::string::npos) << saved;

    // The server is told in the background after the command has answered, so the test waits for
    // the two expected requests before it reads the first entry of each list.
    ASSERT_TRUE(test_time::eventually(
        [&] { return !told("/outcome", queued).empty() && !told("/stop", paused).empty(); },
        kDeadline));
    EXPECT_NE(told("/outcome", queued)[0].find("\"outcome\":\"cancelled\""), std::string::npos);
    // An outcome is spelled "cancelled" and a stop reason "canceled". Both are words sent to the
    // server and must not be made alike.
    EXPECT_NE(told("/stop", paused)[0].find("\"reason\":\"canceled\""), std::string::npos);
    // None of these may cause a request: job 3 has no ticket text, job 4 was already done, and job
    // 5 was paused while it was still queued.
    for (const auto* t : {&restored, &done, &to_pause}) {
        EXPECT_TRUE(told("/outcome", *t).empty()) << t->name;
        EXPECT_TRUE(told("/stop", *t).empty()) << t->name;
    }
}

TEST_F(JobCommands, PauseAndCancelStopARunningWorker) {
    ASSERT_TRUE(server && state);
    for (std::string command : {"pause", "cancel"}) {
        SCOPED_TRACE(command);
        const auto t = served(command + ".bin", 8 * 1024 * 1024, 1'000'000);
        const uint64_t id = open_and_start(t);
        // Waiting for the first bytes makes sure the command meets a worker in mid-transfer and
        // that there is a partial file to keep or delete.
        ASSERT_TRUE(wait(id, [](const Job& j) { return j.done > 0; }));
        EXPECT_EQ(run(command, R"({"job":)" + std::to_string(id) + "}"), Answer("null"));
        ASSERT_TRUE(wait_settled(id));
        const auto stops = told("/stop", t);
        // Read without a further wait: by the time the job has settled, the server must have
        // received the stop, and only once.
        ASSERT_EQ(stops.size(), 1u);
        const auto side = partial_file_paths(dir / "downloads", t.name);
        if (command == "pause") {
            EXPECT_EQ(job(id).state, JobState::Paused);
            EXPECT_NE(stops[0].find("\"reason\":\"paused\""), std::string::npos) << stops[0];
            // A pause leaves the partial file for a later resume, while a cancel has no more use
            // for it.
            EXPECT_TRUE(fs::exists(side.part));
        } else {
            EXPECT_EQ(job(id).state, JobState::Cancelled);
            EXPECT_NE(stops[0].find("\"reason\":\"canceled\""), std::string::npos) << stops[0];
            EXPECT_FALSE(fs::exists(side.part));
        }
    }
}

TEST_F(JobCommands, ResumeAndStartNowWithTheLinkInHand) {
    ASSERT_TRUE(server && state);
    {
        auto lock = state->lock();
        lock->settings.parallel = 1;
    }
    // A job that holds the only slot.
    add(testing::make_job(1, JobState::Running, 100, false));
    const auto waiting = served("waiting.bin", 10), now = served("now.bin", 10);
    add(ticketed(2, JobState::Paused, waiting));
    add(ticketed(3, JobState::Failed, now));

    EXPECT_EQ(run("resume", R"({"job":2})"), Answer("null"));
    // The slot is taken by job 1, so resume can only put the job in the queue.
    EXPECT_EQ(job(2).state, JobState::Queued);
    // Beyond the parallel limit, at once.
    EXPECT_EQ(run("start_now", R"({"job":3})"), Answer("null"));
    ASSERT_TRUE(wait_settled(3));
    EXPECT_EQ(job(3).state, JobState::Done) << job(3).details.value_or("");
    // Job 3 ran outside the limit, so its end frees no slot and job 2 must still be waiting behind
    // job 1.
    EXPECT_EQ(job(2).state, JobState::Queued);
    EXPECT_EQ(run("start_now", R"({"job":3})"),
              Answer(std::unexpected(std::string(kNeedsNewLinkToStart))));

    // A free slot: resume starts the job.
    {
        auto lock = state->lock();
        // Job 1 never had a worker, so changing its state is all it takes to free the slot.
        lock->find_job(1)->edit().state = JobState::Paused;
    }
    add(ticketed(4, JobState::Paused, served("free.bin", 10)));
    EXPECT_EQ(run("resume", R"({"job":4})"), Answer("null"));
    ASSERT_TRUE(wait_settled(4));
    EXPECT_EQ(job(4).state, JobState::Done) << job(4).details.value_or("");
    // The ticket texts were at hand throughout, so at no point was the shell asked to open a page
    // for a new link.
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(JobCommands, QuitPausesEveryTransferEvenWhenTheServerNeverAnswersTheStop) {
    ASSERT_TRUE(server && state);
    {
        auto lock = state->lock();
        // Room for two, so that both transfers run at the same time and quit has to stop them
        // together.
        lock->settings.parallel = 2;
    }
    const auto first = served("first.bin", 8 * 1024 * 1024, 500'000);
    const auto second = served("second.bin", 8 * 1024 * 1024, 500'000);
    const uint64_t a = open_and_start(first), b = open_and_start(second);
    ASSERT_TRUE(wait(a, [](const Job& j) { return j.done > 0; }));
    ASSERT_TRUE(wait(b, [](const Job& j) { return j.done > 0; }));
    // One delayed answer for each of the two stop requests; with a single one, the other transfer
    // would be answered normally.
    for (int i = 0; i < 2; ++i)
        server->https().queue_fault("/api/v1/transfers/ticket/stop",
                                    testserver::Script{.delay = std::chrono::seconds(60)});

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run("quit", "{}"), Answer("null"));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(shell.ended);
    // The stop requests would wait 5 s for their answers; quit waits 2 s at most.
    EXPECT_LT(took, std::chrono::milliseconds(4500));

    // Read right after quit has answered and with no wait, because the program may end at that
    // point: the pauses must already be on disk.
    auto saved = json::parse(testing::file_text(dir / "settings" / "transfers.json"));
    ASSERT_TRUE(saved);
    size_t paused = 0;
    for (const auto& j : saved->items())
        if (j.find("state")->as_string() == "paused") ++paused;
    EXPECT_EQ(paused, 2u);
    EXPECT_EQ(job(a).state, JobState::Paused);
    EXPECT_EQ(job(b).state, JobState::Paused);
}

TEST_F(JobCommands, ChangeLanesStoresAtMostSixteen) {
    ASSERT_TRUE(server && state);
    add(testing::make_job(1, JobState::Paused));
    EXPECT_EQ(run("change_lanes", R"({"job":1,"lanes":40})"), Answer("null"));
    // 40 is cut to 16 and the command is not refused. The job also stays paused, so changing the
    // lanes does not start it.
    EXPECT_EQ(job(1).lanes, 16);
    EXPECT_EQ(job(1).state, JobState::Paused);
    // The search text includes the blank after the colon and so depends on how the file is laid
    // out.
    EXPECT_NE(testing::file_text(dir / "settings" / "transfers.json").find("\"lanes\": 16"),
              std::string::npos);
    // Job 2 does not exist, and the command answers as if it had worked.
    EXPECT_EQ(run("change_lanes", R"({"job":2,"lanes":3})"), Answer("null"));
}

TEST_F(JobCommands, DismissTellsTheServerOnlyWhenAFileWasAskedAbout) {
    ASSERT_TRUE(server && state);
    const auto asked = served("asked.bin", 10), plain = served("plain.bin", 10);
    {
        auto lock = state->lock();
        for (auto [id, t] : {std::pair{7, &asked}, std::pair{8, &plain}}) {
            LinkOffer o;
            o.id = id;
            o.ticket = make_ticket_view(t->ticket());
            o.ticket_text = t->link();
            // An empty clash is enough: what counts is that one is present, not what it says.
            if (t == &asked) o.clash = FileClash{};
            lock->offers.push_back(o);
        }
    }
    // Offer 8 goes first, so a wrong report about it would be set off before the one the test
    // waits for.
    EXPECT_EQ(run("dismiss", R"({"offer":8})"), Answer("null"));
    EXPECT_EQ(run("dismiss", R"({"offer":7})"), Answer("null"));
    // The offer is already gone. The command still answers "null", and the count below shows that
    // the server does not hear of it twice.
    EXPECT_EQ(run("dismiss", R"({"offer":7})"), Answer("null"));
    EXPECT_TRUE(state->lock()->offers.empty());
    ASSERT_TRUE(test_time::eventually([&] { return !told("/outcome", asked).empty(); }, kDeadline));
    EXPECT_NE(told("/outcome", asked)[0].find("\"outcome\":\"kept\""), std::string::npos);
    EXPECT_EQ(told("/outcome", asked).size(), 1u);
    EXPECT_TRUE(told("/outcome", plain).empty());
}

TEST_F(JobCommands, ResolveClashes) {
    ASSERT_TRUE(server && state);
    // Keep on a single-file upload: the server keeps its file.
    const auto upload = served("up.bin", 10);
    Job up = ticketed(1, JobState::Paused, upload);
    up.ticket.direction = "upload";
    up.clashes = {clash("up.bin")};
    add(up);
    // Nothing is left to send once the only file is kept, so the job ends as cancelled, with a
    // finish time and a message that explains why.
    EXPECT_EQ(run("resolve_clashes", R"({"job":1,"replace":false})"), Answer("null"));
    EXPECT_EQ(job(1).state, JobState::Cancelled);
    EXPECT_EQ(job(1).message, "Kept the file on the server. Nothing was sent.");
    EXPECT_TRUE(job(1).finished_at);
    EXPECT_TRUE(job(1).clashes.empty());
    ASSERT_TRUE(
        test_time::eventually([&] { return !told("/outcome", upload).empty(); }, kDeadline));
    EXPECT_NE(told("/outcome", upload)[0].find("\"outcome\":\"kept\""), std::string::npos);

    // A single-file download whose ticket text is gone: the lists change, the
    // job waits for a new link.
    Job single = testing::make_job(2, JobState::Paused, 100, false);
    single.clashes = {clash("x")};
    // The clash x is already in the keep list from before. Replacing must move it to the other
    // list and leave y, which is not part of this question, where it is.
    single.keep = {"x", "y"};
    add(single);
    // The command is refused and yet has an effect: the choice is stored first, so it is there
    // when the link is opened again.
    EXPECT_EQ(run("resolve_clashes", R"({"job":2,"replace":true})"),
              Answer(std::unexpected(std::string(kOpenLinkAgain))));
    EXPECT_EQ(job(2).state, JobState::Paused);
    EXPECT_EQ(job(2).keep, std::vector<std::string>{"y"});
    EXPECT_EQ(job(2).replace, std::vector<std::string>{"x"});

    // The first part of a split send is still running: only the lists change.
    Job split = testing::make_job(3, JobState::Paused);
    split.ticket.folder = true;
    split.clashes = {clash("big.iso")};
    split.later = {"big.iso"};
    add(split);
    EXPECT_EQ(run("resolve_clashes", R"({"job":3,"replace":false})"), Answer("null"));
    EXPECT_EQ(job(3).state, JobState::Paused);
    EXPECT_EQ(job(3).keep, std::vector<std::string>{"big.iso"});

    // Unlike pause, cancel and change_lanes, this command reports a job that is not in the list.
    EXPECT_EQ(run("resolve_clashes", R"({"job":99,"replace":true})"),
              Answer(std::unexpected(std::string(kJobNotInList))));
}

TEST_F(JobCommands, ResolveClashesOfASetDownloadMovesTheHeldVersions) {
    ASSERT_TRUE(server && state);
    struct Case {
        const char* name;
        bool replace;
        std::vector<std::string> clashes;
        std::vector<std::string> replaced;  // held versions that must arrive
        std::optional<std::string> message;
    };
    // b.txt's held version is gone, so its move fails; "../outside.txt" would
    // land beside the set's folder.
    const Case cases[] = {
        {"replace, one move fails",
         true,
         {"a.txt", "b.txt", "sub/c.txt"},
         {"a.txt", "sub/c.txt"},
         "Vantoro could not replace b.txt: "},
        {"replace, a name outside",
         true,
         {"../outside.txt", "a.txt"},
         {"a.txt"},
         "Vantoro could not replace ../outside.txt: the name does not stay inside the folder"},
        {"keep", false, {"a.txt", "b.txt"}, {}, std::nullopt},
    };
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, named after it, so files moved in one cannot affect the
        // next.
        const fs::path local = dir / c.name;
        const fs::path set = local / "Set";
        const fs::path held = set / ".vantoro-held";
        for (std::string n : {"a.txt", "b.txt", "sub/c.txt"}) ts::write_text(set / n, "old " + n);
        // The user's files lie in the set's folder and the server's versions in the held folder
        // below it, under the same relative names. The text before each name later shows which of
        // the two ended up in place.
        for (std::string n : {"a.txt", "sub/c.txt"}) ts::write_text(held / n, "new " + n);
        // Seen from the held folder, "../outside.txt" is this file, and seen from the set's folder
        // it is the user's file written next. Both ends exist, so a move without a check of the
        // name would succeed and overwrite the user's file.
        ts::write_text(set / "outside.txt", "from the server");
        ts::write_text(local / "outside.txt", "the user's");
        Job j = testing::make_job(++id, JobState::Paused);
        j.ticket.set = true;
        j.ticket.file_name = "Set";
        j.local = local;
        for (const auto& n : c.clashes) j.clashes.push_back(clash(n));
        add(j);

        // A move that fails does not fail the command: the answer is "null" and the job is done,
        // with the problem named only in its message.
        EXPECT_EQ(run("resolve_clashes", R"({"job":)" + std::to_string(id) + R"(,"replace":)" +
                                             (c.replace ? "true" : "false") + "}"),
                  Answer("null"));
        const Job after = job(id);
        EXPECT_EQ(after.state, JobState::Done);
        EXPECT_TRUE(after.finished_at);
        EXPECT_TRUE(after.clashes.empty());
        if (c.message) {
            ASSERT_TRUE(after.message);
            // Only the start is compared, because for b.txt the system's own reason follows the
            // colon.
            EXPECT_TRUE(after.message->starts_with(*c.message)) << *after.message;
        } else {
            EXPECT_FALSE(after.message) << *after.message;
        }
        for (std::string n : {"a.txt", "b.txt", "sub/c.txt"}) {
            const bool replaced =
                std::find(c.replaced.begin(), c.replaced.end(), n) != c.replaced.end();
            // All three files are checked in every case. In the second, sub/c.txt has a held
            // version but is not among the clashes, so the old text must remain.
            EXPECT_EQ(testing::file_text(set / n), (replaced ? "new " : "old ") + n);
        }
        EXPECT_EQ(testing::file_text(local / "outside.txt"), "the user's");
        // The held folder goes away in every case, also after a failed move and when the user kept
        // the old files.
        EXPECT_FALSE(fs::exists(held));
        EXPECT_EQ(after.keep, c.replace ? std::vector<std::string>{} : c.clashes);
    }
}

}  // namespace
}  // namespace vantoro::desktop
