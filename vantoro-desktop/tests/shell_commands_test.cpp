// The page's command table through dispatch_command with the raw JSON text
// the page sends, on a real state and a fake shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {
namespace {

using testing::call_command;
using testing::FakeShell;

// Builds a real application state over a scratch folder and sends it commands the way the page
// does, so each test can check the answer, the state in memory, the saved files and what the fake
// shell recorded. Members are built in the order they are declared: delivery needs the shell, and
// the state needs both the folder and delivery's publisher, so they cannot be reordered. A
// published state waits in delivery until the shell's main loop runs, which is why tests count
// events through states_sent rather than reading shell.events straight after a command.
struct Commands : ::testing::Test {
    std::filesystem::path folder = testing::scratch_folder();
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::shared_ptr<AppState> state = load_state(Store{folder, nullptr}, "/bin/true",
                                                 folder / "Downloads", delivery->publisher());

    ~Commands() override { std::filesystem::remove_all(folder); }

    // Puts the job straight into the list, without going through a command, so adding it neither
    // saves a file nor publishes a state. The lock ends with this call; a command run afterwards
    // can take it.
    void add_job(Job job) {
        auto lock = state->lock();
        lock->jobs.emplace_back(std::move(job));
    }
    // Only for commands that have answered by the time the call returns. A command that waits for
    // a picker would fail the answered check here, so those tests use call_command directly and
    // keep the pending reply.
    Answer run(std::string_view name, std::string_view args) {
        auto r = call_command(shell, state, name, args);
        EXPECT_TRUE(r->handled) << name;
        EXPECT_TRUE(r->answered) << name;
        return r->answer;
    }
    // The state events delivered so far, after running the main loop.
    size_t states_sent() {
        // Events reach the shell only when its main loop runs. The count is cumulative, because
        // nothing clears the list: a test that saw 0 and then sees 1 has had exactly one delivery
        // in between.
        shell.run_main();
        return std::count_if(shell.events.begin(), shell.events.end(),
                             [](const auto& e) { return e.name == "state"; });
    }
};

TEST_F(Commands, EveryCommandIsInTheTableOnceWithItsWayOfRunning) {
    auto names = command_names();
    EXPECT_EQ(names.size(), 44u);
    // A set drops repeats, so the same size as the list proves that no name appears twice. A new
    // command must raise both numbers.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 44u);
    std::set<std::string_view> tasks;
    for (auto n : names)
        if (command_runs_as_task(n)) tasks.insert(n);
    // The whole set is compared, so moving a command into or out of the task group fails here
    // until the list is changed too.
    EXPECT_EQ(tasks, (std::set<std::string_view>{"choose_file", "choose_files", "choose_folder",
                                                 "choose_folders", "choose_download_dir",
                                                 "add_trusted_certificate", "add_items",
                                                 "remove_item", "clear_items", "check_update"}));
}

TEST_F(Commands, ArgumentsAreCheckedByType) {
    // Job 7 is in the list and 8 is not. An id that passes the type check therefore shows itself
    // by the "not in list" answer, while 7.0 and 7e0 must be refused even though they equal a
    // listed id.
    add_job(testing::make_job(7, JobState::Paused));
    const std::string not_listed(kJobNotInList);
    // Builds the fixed start of a refusal. The reason after the colon is left out, so most rows
    // compare only the beginning.
    auto invalid = [](std::string key, std::string command) {
        return "invalid args `" + key + "` for command `" + command + "`: ";
    };
    struct Case {
        std::string_view command, args;
        std::string expect;  // the answer, or the start of the refusal
        bool exact;
    };
    // The limits are tested at their edges. 18446744073709551615 is 2^64-1, still fits an unsigned
    // 64-bit id and gets as far as the lookup; one more overflows and is refused as an argument.
    // Likewise 256 is one past a small number and 4294967296 is one past 2^32-1. The first
    // resolve_clashes row has a bad job and also lacks replace, yet job is the one named.
    const Case cases[] = {
        // id: whole numbers without fraction or exponent only
        {"show_in_folder", R"({"job": 8})", not_listed, true},
        {"show_in_folder", R"({"job": 18446744073709551615})", not_listed, true},
        {"show_in_folder", R"({"job": 7.0})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": 7.5})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": 7e0})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": -1})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": "7"})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": null})", invalid("job", "show_in_folder"), false},
        {"show_in_folder", R"({"job": 18446744073709551616})", invalid("job", "show_in_folder"),
         false},
        // small number: 0..255
        {"set_lanes", R"({"lanes": 256})", invalid("lanes", "set_lanes"), false},
        // limit: 0..2^32-1
        {"set_speed_limit", R"({"mbps": 4294967296})", invalid("mbps", "set_speed_limit"), false},
        // flag, text, lists
        {"set_beta_updates", R"({"on": 1})", invalid("on", "set_beta_updates"), false},
        {"remove_server", R"({"host": null})", invalid("host", "remove_server"), false},
        {"remove_jobs", R"({"jobs": [1, "2"]})", invalid("jobs", "remove_jobs"), false},
        {"remove_jobs", R"({"jobs": [1, 2.5]})", invalid("jobs", "remove_jobs"), false},
        {"add_items", R"({"offer": 1, "paths": ["/a", 3]})", invalid("paths", "add_items"), false},
        // the first bad argument in table order is the one named
        {"resolve_clashes", R"({"job": "x"})", invalid("job", "resolve_clashes"), false},
        {"resolve_clashes", R"({"job": 7})",
         invalid("replace", "resolve_clashes") +
             "command resolve_clashes missing required key replace",
         true},
        // extra keys are ignored
        {"show_in_folder", R"({"job": 8, "extra": [1, {"x": null}]})", not_listed, true},
        // arguments that are not one object
        {"snapshot", R"([])", "invalid args for command `snapshot`: ", false},
        {"snapshot", R"({"a":)", "invalid args for command `snapshot`: ", false},
    };
    for (const auto& c : cases) {
        Answer a = run(c.command, c.args);
        // Stops the test when a command was accepted, since reading error() from an answer that
        // holds a value is undefined.
        ASSERT_FALSE(a.has_value()) << c.command << " " << c.args;
        if (c.exact)
            EXPECT_EQ(a.error(), c.expect) << c.args;
        else
            EXPECT_TRUE(a.error().starts_with(c.expect)) << c.args << " -> " << a.error();
    }
    // A reason describes the type, never the value sent.
    Answer a = run("remove_server", R"({"host": ["secret-ticket"]})");
    EXPECT_EQ(a.error().find("secret-ticket"), std::string::npos);
}

TEST_F(Commands, NamesMatchExactlyAndUnknownOnesAreLeftToTheShell) {
    // Covers a different capital, a trailing space, an empty name and a mere prefix: names are
    // neither trimmed, folded nor completed.
    for (std::string_view name : {"Snapshot", "snapshot ", "", "snap"}) {
        auto r = call_command(shell, state, name, "{}");
        EXPECT_FALSE(r->handled) << name;
        EXPECT_EQ(r->answer.error(), unknown_command_text(name));
    }
    EXPECT_TRUE(run("snapshot", "{}").has_value());
}

TEST_F(Commands, ARefusalTakesNoLockAndPublishesNothing) {
    add_job(testing::make_job(7, JobState::Queued));
    // Held on this thread while the command runs on another one. The job id is sent as text, so
    // the refusal has to come from the argument check alone, before the command's body is reached.
    auto lock = state->lock();  // a body that took the lock would wait here
    auto refused = std::async(
        std::launch::async, [&] { return call_command(shell, state, "pause", R"({"job": "7"})"); });
    // The wait has a limit so that a command stuck on the lock is reported as a failure. Ten
    // seconds is only an upper bound; a refusal normally returns at once.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Must come before the checks below, because the last of them takes the state's lock again on
    // this same thread.
    lock.unlock();
    EXPECT_TRUE(
        refused.get()->answer.error().starts_with("invalid args `job` for command `pause`"));
    EXPECT_EQ(states_sent(), 0u);
    EXPECT_EQ(state->lock()->jobs[0]->state, JobState::Queued);
}

TEST_F(Commands, BeforeTheStateIsLoadedCommandsAnswerNotReady) {
    // A null state stands for the time before loading. A known name is handled and answered with
    // kNotReady, while an unknown one stays unhandled, so the name is looked up before the state
    // is needed.
    auto r = call_command(shell, nullptr, "snapshot", "{}");
    ASSERT_TRUE(r->answered);
    EXPECT_EQ(r->answer.error(), kNotReady);
    EXPECT_FALSE(call_command(shell, nullptr, "nothing", "{}")->handled);
}

TEST_F(Commands, StateCommandsChangeSaveAndPublish) {
    {
        // The inner block releases the lock before the snapshot command has to read the same
        // state.
        auto lock = state->lock();
        lock->notice = "a notice";
    }
    Answer snap = run("snapshot", "{}");
    ASSERT_TRUE(snap.has_value());
    auto parsed = json::parse(*snap);
    ASSERT_TRUE(parsed) << *snap;
    EXPECT_EQ(parsed->find("notice")->as_string(), "a notice");
    EXPECT_EQ(states_sent(), 0u);  // answering the snapshot publishes nothing

    EXPECT_EQ(*run("dismiss_notice", "{}"), "null");
    EXPECT_FALSE(state->lock()->notice);
    EXPECT_EQ(*run("welcomed", "{}"), "null");
    EXPECT_TRUE(state->lock()->settings.welcomed);
    // Read from disk rather than from memory, to show that the command saved the setting before it
    // answered.
    EXPECT_NE(testing::file_text(folder / "settings.json").find("\"welcomed\": true"),
              std::string::npos);
    EXPECT_EQ(
        *run("save_server",
             R"({"host":"Files.Example.com","transport":"tcp","lanes":4,"autoUpdate":false})"),
        "null");
    // The host was sent with capitals and is stored in lower case. The removal below uses yet
    // another spelling and still finds it, so hosts are matched without regard to capitals.
    EXPECT_EQ(state->lock()->settings.servers.at(0).host, "files.example.com");
    EXPECT_EQ(*run("remove_server", R"({"host":"FILES.example.com"})"), "null");
    EXPECT_TRUE(state->lock()->settings.servers.empty());
    // Each change published; the ones not yet delivered were replaced by newer ones.
    EXPECT_GE(states_sent(), 1u);
    // The newest event must carry the state after the notice was dismissed. A cleared notice is
    // sent as an explicit null, not left out of the object.
    EXPECT_EQ(json::parse(shell.events.back().payload)->find("notice")->kind(), json::Kind::Null);

    add_job(testing::make_job(1, JobState::Done));
    add_job(testing::make_job(2, JobState::Running));
    // The answer is the number of jobs removed, as JSON text. Job 1 is finished and goes, job 2 is
    // running and stays, and job 3 does not exist and is passed over without an error, which gives
    // 1.
    EXPECT_EQ(*run("remove_jobs", R"({"jobs":[1,2,3]})"), "1");
}

TEST_F(Commands, ShowInFolderSelectsAFinishedFileAndOpensTheFolderOtherwise) {
    // What local means depends on the direction: for a download it is the folder the file goes
    // into, for an upload it is the file or folder being sent.
    auto job = [&](uint64_t id, JobState s, std::string direction, std::filesystem::path local,
                   bool folder = false) {
        Job j = testing::make_job(id, s);
        j.ticket.direction = direction;
        j.ticket.file_name = "report.pdf";
        j.ticket.folder = folder;
        j.local = local;
        add_job(std::move(j));
    };
    testing::put_file(folder / "report.pdf", "x");
    job(1, JobState::Done, "download", folder);
    job(2, JobState::Running, "download", folder);
    job(3, JobState::Done, "upload", folder / "report.pdf");
    job(4, JobState::Paused, "upload", folder / "report.pdf");
    job(5, JobState::Done, "upload", folder, true);
    // Neither this folder nor a file in it exists on disk, so there is nothing to open.
    job(6, JobState::Done, "download", folder / "gone");
    for (int id = 1; id <= 5; ++id)
        EXPECT_EQ(*run("show_in_folder", "{\"job\":" + std::to_string(id) + "}"), "null");
    const std::string f = folder.string();
    // Traced by id: 1 is a finished download, so folder plus file name is selected; 2 is still
    // running, so only its folder opens; 3 is a finished upload, whose local path is already the
    // file; 4 is paused, so the file's parent folder opens; 5 sent a whole folder, which is opened
    // itself.
    EXPECT_EQ(shell.opened, (std::vector<std::string>{"item " + f + "/report.pdf", "folder " + f,
                                                      "item " + f + "/report.pdf", "folder " + f,
                                                      "folder " + f}));
    Answer missing = run("show_in_folder", R"({"job":6})");
    EXPECT_TRUE(missing.error().starts_with("Could not open the folder: ")) << missing.error();
    shell.failure = "no file manager";
    EXPECT_EQ(run("show_in_folder", R"({"job":2})").error(),
              "Could not open the folder: no file manager");
    EXPECT_EQ(run("open_download", "{}").error(), "Could not open your browser: no file manager");
    shell.failure = nullptr;
    EXPECT_EQ(*run("open_download", "{}"), "null");
    EXPECT_TRUE(shell.opened.back().starts_with("uri https://"));
}

TEST_F(Commands, ChoosingTheDownloadFolder) {
    {
        auto lock = state->lock();
        LinkOffer offer;
        offer.id = 3;
        // An offer that already has its own folder, to check later that a new default does not
        // move it.
        offer.local = folder / "old";
        lock->offers.push_back(offer);
    }
    // Cancelled: null, nothing published.
    auto cancelled = call_command(shell, state, "choose_download_dir", "{}");
    ASSERT_EQ(shell.picks.size(), 1u);
    // The command stays unanswered until the picker calls back. An empty list of paths is how the
    // fake shell reports a cancelled picker.
    EXPECT_FALSE(cancelled->answered);
    shell.answer_pick({});
    EXPECT_EQ(*cancelled->answer, "null");
    EXPECT_EQ(states_sent(), 0u);

    // The snapshot answers while a picker waits.
    auto picked = call_command(shell, state, "choose_download_dir", "{}");
    EXPECT_TRUE(run("snapshot", "{}").has_value());
    EXPECT_FALSE(picked->answered);
    shell.answer_pick({folder / "new"});
    EXPECT_EQ(*picked->answer, "null");
    EXPECT_EQ(states_sent(), 1u);
    auto sent = json::parse(shell.events.back().payload);
    // The chosen folder has to show up in three places: the published state, the settings file
    // and, at the end of the test, the settings in memory.
    EXPECT_EQ(sent->find("settings")->find("downloadDir")->as_string(), (folder / "new").string());
    EXPECT_NE(testing::file_text(folder / "settings.json").find((folder / "new").string()),
              std::string::npos);
    EXPECT_EQ(state->lock()->offers.at(0).local, folder / "old");

    // A folder whose name is not valid text is refused by name and changes nothing.
    auto bad = call_command(shell, state, "choose_download_dir", "{}");
    // The byte E9 on its own is not valid UTF-8. The message must itself be valid text, so the
    // byte appears there as EF BF BD, the replacement character.
    shell.answer_pick({folder / "caf\xE9"});
    EXPECT_EQ(bad->answer.error(), "Vantoro cannot use \"" + folder.string() +
                                       "/caf\xEF\xBF\xBD\": its name is not valid UTF-8 text. "
                                       "Rename it, then choose it again.");
    EXPECT_EQ(state->lock()->settings.download_dir, folder / "new");
}

TEST_F(Commands, PickersChooseAnOffersPaths) {
    std::filesystem::create_directories(folder / "dest");
    testing::put_file(folder / "a.txt", "a");
    {
        auto lock = state->lock();
        LinkOffer offer;
        offer.id = 4;
        offer.ticket.direction = "download";
        offer.ticket.file_name = "report.pdf";
        lock->offers.push_back(offer);
    }
    auto cancelled = call_command(shell, state, "choose_folder", R"({"offer":4})");
    shell.answer_pick({});
    EXPECT_EQ(*cancelled->answer, "null");
    EXPECT_EQ(states_sent(), 0u);

    auto chosen = call_command(shell, state, "choose_folder", R"({"offer":4})");
    // The kind of picker is read before answering, because an answered pick leaves the queue; the
    // next front is then the following command's picker.
    EXPECT_EQ(shell.picks.front().first, PickKind::Folder);
    shell.answer_pick({folder / "dest"});
    EXPECT_EQ(*chosen->answer, "null");
    EXPECT_EQ(state->lock()->offers.at(0).local, folder / "dest");
    EXPECT_GE(states_sent(), 1u);

    auto several = call_command(shell, state, "choose_files", R"({"offer":4})");
    EXPECT_EQ(shell.picks.front().first, PickKind::Files);
    shell.answer_pick({folder / "a.txt"});
    // The picker opens and returns one file, and only then does the offer refuse it. The offer
    // keeps the folder chosen before.
    EXPECT_EQ(several->answer.error(), "This link is for one file.");
    EXPECT_EQ(run("add_items", R"({"offer":9,"paths":["/tmp"]})").error(),
              "This link has already been used or dismissed.");
    // Offer 9 does not exist. Adding to it is an error the user must see, but removing from it or
    // clearing it has nothing left to do and answers null.
    EXPECT_EQ(*run("remove_item", R"({"offer":9,"path":"/tmp"})"), "null");
    EXPECT_EQ(*run("clear_items", R"({"offer":9})"), "null");
}

TEST_F(Commands, AReplyDroppedUnansweredStillAnswersOnce) {
    auto r = call_command(shell, state, "choose_download_dir", "{}");
    // Destroying the stored callback also drops the reply it holds. That reply must still answer,
    // or the page would wait for ever.
    shell.picks.clear();  // the picker went away without calling back
    ASSERT_TRUE(r->answered);
    EXPECT_EQ(r->answer.error(), kNoAnswer);
}

TEST_F(Commands, ANewerStateReplacesOneNotYetDelivered) {
    for (int i = 0; i < 3; ++i) {
        {
            auto lock = state->lock();
            lock->notice = "n" + std::to_string(i);
        }
        // Published three times without running the main loop in between, so n0 and n1 are
        // replaced before delivery and one event with n2 remains.
        delivery->publish(publish_state(*state));
    }
    EXPECT_EQ(states_sent(), 1u);
    EXPECT_EQ(json::parse(shell.events.back().payload)->find("notice")->as_string(), "n2");
}

TEST_F(Commands, ACloseCountsRunningQueuedAndConfirmingJobs) {
    add_job(testing::make_job(1, JobState::Queued));
    add_job(testing::make_job(2, JobState::Paused));
    add_job(testing::make_job(3, JobState::Done));
    // Of the three jobs only the queued one counts; paused and finished ones do not keep the
    // program open.
    EXPECT_EQ(count_jobs_keeping_open(*state), 1u);
    Job portal = testing::make_job(4, JobState::Done);
    portal.receive.emplace();
    // This job is Done, but its receive stage is still finishing, so it counts as well and the
    // total rises from 1 to 2.
    portal.receive->stage = std::string(receive::stage::kFinishing);
    add_job(portal);
    EXPECT_EQ(count_jobs_keeping_open(*state), 2u);
}

}  // namespace
}  // namespace vantoro::desktop
