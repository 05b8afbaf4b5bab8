/*
 * Runs start-up and saving against real scratch folders: files are put in place, a load reads them
 * into a state, and changes made under the lock are saved and checked on disk. The cases follow
 * what can go wrong on that path: jobs cut off by closing, files that do not parse, files that
 * cannot be read, saves that fail, and a run with no settings folder at all. Some tests change
 * things the whole process shares, such as the environment, the working folder or the installed
 * file operations, so they must not run side by side in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::desktop {
namespace {

using testing::file_text;
using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;

// Loads with a folder but no snapshot callback; the empty last argument is where the failing-save
// test passes its own.
std::shared_ptr<AppState> load(const fs::path& folder) {
    return load_state(Store{folder, nullptr}, "/bin/true", "/home/u/Downloads", {});
}

TEST(StartUp, EmptyFolderGivesDefaults) {
    auto folder = testing::scratch_folder();
    auto state = load(folder);
    auto lock = state->lock();
    EXPECT_TRUE(lock->jobs.empty());
    EXPECT_EQ(lock->settings, Settings{});
    EXPECT_TRUE(lock->trusted.empty());
    EXPECT_EQ(lock->next_id, 1u);
    EXPECT_TRUE(fs::is_empty(folder));  // nothing is written at start-up
}

TEST(StartUp, InterruptedJobsComeBackPausedAndIdsContinue) {
    auto folder = testing::scratch_folder();
    // The highest id stands in the middle, so a next_id of 10 shows that it follows the maximum,
    // not the last entry or the number of jobs.
    std::vector<Job> jobs{make_job(3, JobState::Running), make_job(9, JobState::Queued),
                          make_job(4, JobState::Done)};
    jobs[0].rate_bps = 5;
    jobs[0].phase = "Sending";
    jobs[2].message = "Finished.";
    put_file(folder / "transfers.json", write_jobs_json(jobs).value());
    auto state = load(folder);
    auto lock = state->lock();
    ASSERT_EQ(lock->jobs.size(), 3u);
    EXPECT_EQ(lock->next_id, 10u);
    const Job& running = *lock->jobs[0];
    EXPECT_EQ(running.state, JobState::Paused);
    EXPECT_EQ(running.message, std::string(kClosedWhileCopying));
    EXPECT_EQ(running.rate_bps, 0);
    EXPECT_EQ(running.phase, "");
    EXPECT_EQ(lock->jobs[1]->state, JobState::Paused);
    EXPECT_EQ(lock->jobs[1]->message, std::string(kClosedWhileWaiting));
    EXPECT_EQ(lock->jobs[2]->state, JobState::Done);
    EXPECT_EQ(lock->jobs[2]->message, "Finished.");
    EXPECT_FALSE(lock->jobs[0]->ticket_text);
}

TEST(StartUp, PortalSendsCutOffWhileClosingEndAsDone) {
    auto folder = testing::scratch_folder();
    // Only the portal stage and the message may change at start-up; the job stays done. A send cut
    // off in finishing has no answer from the server, so its message is replaced; scanning settles
    // as done with its message kept, and sending is left as it was.
    struct Case {
        const char* stage;
        const char* settled;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases{
        {"finishing", "done",
         "The files are across, but the server did not confirm them: Vantoro Desktop was "
         "closed before the server answered."},
        {"scanning", "done", "Finished."},
        {"sending", "sending", "Finished."},
    };
    std::vector<Job> jobs;
    for (const auto& c : cases) {
        Job job = make_job(jobs.size() + 1, JobState::Done);
        job.message = "Finished.";
        job.receive = Receive{};
        job.receive->stage = c.stage;
        jobs.push_back(std::move(job));
    }
    put_file(folder / "transfers.json", write_jobs_json(jobs).value());
    auto state = load(folder);
    auto lock = state->lock();
    ASSERT_EQ(lock->jobs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stage);
        ASSERT_TRUE(lock->jobs[i]->receive);
        EXPECT_EQ(lock->jobs[i]->receive->stage, cases[i].settled);
        EXPECT_EQ(lock->jobs[i]->message, cases[i].message);
        EXPECT_EQ(lock->jobs[i]->state, JobState::Done);
    }
}

TEST(StartUp, UnreadableFilesAreSetAsideBeforeAnySave) {
    auto folder = testing::scratch_folder();
    // Three files that open but do not load: a job with nothing but an id, a parallel of 300, and
    // PEM markers around text that is not Base64.
    const std::string bad_jobs = "[{\"id\":1}]";
    const std::string bad_settings = "{\"parallel\":300}";
    const std::string bad_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    put_file(folder / "transfers.json", bad_jobs);
    put_file(folder / "settings.json", bad_settings);
    put_file(folder / "trusted-certificates.pem", bad_pem);
    // Copies set aside by a start a moment ago, in this very second or the next.
    const uint64_t now = unix_now_secs();
    // Set-aside copies are named by the second, so the names the coming load would pick first are
    // taken; it must find another one and leave these two alone.
    for (uint64_t second : {now, now + 1})
        put_file(folder / ("settings.json.unreadable-" + std::to_string(second)), "earlier");
    auto state = load(folder);
    {
        auto lock = state->lock();
        EXPECT_TRUE(lock->jobs.empty());
        EXPECT_EQ(lock->settings, Settings{});
        EXPECT_EQ(lock->notice, std::nullopt);  // nothing is lost: nothing to tell
        lock->settings.lanes = 2;
        lock.save_settings();
        lock.save_jobs();
    }
    // Keyed by the name before the marker, so the checks do not depend on the suffix chosen when
    // two copies fall in the same second.
    std::multimap<std::string, std::string> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (auto at = name.find(".unreadable-"); at != std::string::npos)
            aside.emplace(name.substr(0, at), file_text(entry.path()));
    }
    using Copies = std::multiset<std::string>;
    // A multiset, because the two earlier copies have equal text and losing one of them must show.
    auto copies = [&](const std::string& name) {
        Copies found;
        for (auto [at, end] = aside.equal_range(name); at != end; ++at) found.insert(at->second);
        return found;
    };
    EXPECT_EQ(copies("transfers.json"), Copies{bad_jobs});
    EXPECT_EQ(copies("settings.json"), (Copies{"earlier", "earlier", bad_settings}));
    EXPECT_EQ(copies("trusted-certificates.pem"), Copies{bad_pem});
    EXPECT_EQ(read_settings_json(file_text(folder / "settings.json")).value().lanes, 2);
    EXPECT_EQ(file_text(folder / "transfers.json"), "[]");
}

// A file that is there but cannot be read may still hold what the user
// needs: it stays as it is, no save of this run replaces it, and the page
// says so once.
TEST(StartUp, AFileThatCannotBeReadIsKeptAndNeverSavedOver) {
    struct Case {
        const char* how;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    const std::string content = write_settings_json(Settings{}).value();
    // A plain open of a pipe for reading waits for a writer, so a load that did not look at the
    // file type first could hang here.
    std::vector<Case> cases{
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         "Is a directory (os error 21)"},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
    };
    if (::geteuid() != 0)  // the superuser reads whatever the mode says
        cases.push_back({"no access",
                         [&](const fs::path& p) {
                             // Written first, since the next line takes away the right to open it.
                             // The read is refused before the text matters, so settings text
                             // serves under both file names.
                             put_file(p, content);
                             fs::permissions(p, fs::perms::none);
                         },
                         "Permission denied (os error 13)"});
    for (const auto& c : cases) {
        for (const std::string name : {"transfers.json", "settings.json"}) {
            SCOPED_TRACE(std::string(c.how) + " at " + name);
            auto folder = testing::scratch_folder();
            c.make(folder / name);
            // Type and mode are compared again after the saves; a new file renamed over this path
            // would differ in one of them.
            const auto before = fs::symlink_status(folder / name);
            auto state = load(folder);
            ::testing::internal::CaptureStderr();
            {
                auto lock = state->lock();
                const std::string what =
                    name == "settings.json" ? "the settings" : "the list of transfers";
                EXPECT_EQ(lock->notice,
                          "Vantoro Desktop could not read " + what + " in " +
                              (folder / name).string() + " (" + c.why +
                              ") and leaves it as it is; " +
                              (name == "settings.json"
                                   ? "the default settings are in use and changes to them "
                                     "are not kept."
                                   : "the transfers of this run are not kept."));
                lock->notice.reset();
                lock->settings.lanes = 2;
                lock->jobs.emplace_back(make_job(1, JobState::Done));
                lock.save_settings();
                lock.save_jobs();
            }
            // The skipped save prints nothing: the notice at start-up already told that changes
            // are not kept.
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(state->lock()->notice, std::nullopt);  // told once
            const auto after = fs::symlink_status(folder / name);
            EXPECT_EQ(after.type(), before.type());
            EXPECT_EQ(after.permissions(), before.permissions());
            if (c.how == std::string("no access")) {
                fs::permissions(folder / name, fs::perms::owner_read);
                EXPECT_EQ(file_text(folder / name), content);
            }
            // The other file is saved as ever.
            EXPECT_TRUE(fs::is_regular_file(
                folder / (name == "settings.json" ? "transfers.json" : "settings.json")));
        }
    }
}

// A save that fails is told on the page, not only on standard error, once
// for a run of failures.
TEST(StartUp, AFailingSaveIsToldOnThePageOnce) {
    auto folder = testing::scratch_folder();
    std::optional<std::string> shown;
    // The callback keeps the notice of the latest snapshot, to show that a failed save reaches the
    // page without a call to publish_state here.
    auto state = load_state(Store{folder, nullptr}, "/bin/true", "/home/u/Downloads",
                            [&](Snapshot snap) { shown = snap.notice; });
    // Made after the load, so start-up finds nothing wrong and the file is not among those left
    // alone; the folder in its place then makes the save itself fail.
    fs::create_directories(folder / "transfers.json" / "inside");
    const std::string line =
        "vantoro-desktop: could not save transfers.json: Is a directory (os error 21)\n";
    const std::string told =
        "Vantoro Desktop could not save the list of transfers (Is a directory (os error 21)). "
        "What changed now is lost when the program closes, unless a later save works.";
    auto save = [&] {
        ::testing::internal::CaptureStderr();
        state->lock().save_jobs();
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(save(), line);
    EXPECT_EQ(state->lock()->notice, told);
    EXPECT_EQ(shown, told);
    // Clearing the notice does not start a new run of failures: the next one still goes to
    // standard error but not to the page.
    state->lock()->notice.reset();
    EXPECT_EQ(save(), line);
    EXPECT_EQ(state->lock()->notice, std::nullopt);
    fs::remove_all(folder / "transfers.json");
    // A save that works ends the run of failures, which is why the next failure is told on the
    // page again.
    EXPECT_EQ(save(), "");
    fs::remove(folder / "transfers.json");
    fs::create_directories(folder / "transfers.json" / "inside");
    EXPECT_EQ(save(), line);
    EXPECT_EQ(state->lock()->notice, told);
}

TEST(StartUp, NoSettingsFolderWritesNothing) {
    // Wherever a stray save could land: the home, the configuration and
    // state folders under it, the working folder.
    const fs::path home = testing::scratch_folder();
    const fs::path work = testing::scratch_folder();
    const fs::path was = fs::current_path();
    // No value marks a variable that was not set, so that it is unset again afterwards and not
    // left empty.
    std::map<std::string, std::optional<std::string>> saved_env;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(var);
        saved_env[var] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    fs::current_path(work);
    {
        auto state = load_state(Store{}, "/bin/true", "/home/u/Downloads", {});
        auto lock = state->lock();
        lock->settings.lanes = 3;
        lock->jobs.emplace_back(make_job(1, JobState::Done));
        lock.save_settings();
        lock.save_jobs();
        // Released by hand, because the next line takes the lock again while this one is still in
        // scope.
        lock.unlock();
        EXPECT_EQ(state->lock()->settings.lanes, 3);
    }
    fs::current_path(was);
    for (const auto& [var, value] : saved_env) {
        if (value)
            ::setenv(var.c_str(), value->c_str(), 1);
        else
            ::unsetenv(var.c_str());
    }
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_TRUE(fs::is_empty(work));
}

TEST(StartUp, SavedFilesAreOwnerOnly) {
    // The last two folders do not exist yet; the save has to create them, with mode 0700 on the
    // innermost and 0600 on the file in it.
    auto folder = testing::scratch_folder() / "deeper" / "io.vantoro.desktop";
    auto state = load(folder);
    state->lock().save_settings();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_text(folder / "settings.json"), write_settings_json(Settings{}).value());
}

// Flushes as the file seam sees them: of a regular file whose name holds
// `name`, and of the folder `folder`.
struct FlushCount : FileOps {
    std::string name;
    fs::path folder;
    int files = 0, folders = 0;
    // Finds the path behind the descriptor through /proc, counts it, then does the real flush. A
    // link that cannot be read counts as nothing but is flushed all the same.
    int fsync(int fd) override {
        std::error_code ec;
        const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && at == folder) ++folders;
        // A name that merely contains the wanted one counts too, so a temporary file named after
        // the job list is seen before it is renamed.
        if (!ec && at.filename().string().find(name) != std::string::npos) ++files;
        return FileOps::fsync(fd);
    }
    // Either kind of flush will do, so both go through one count.
    int fdatasync(int fd) override { return fsync(fd); }
};

// A saved job list survives a power loss: its file is flushed before it
// replaces the old one, and the folder after.
TEST(StartUp, TheJobListIsFlushedWithItsFolder) {
    auto folder = testing::scratch_folder();
    auto state = load(folder);
    FlushCount count;
    count.name = std::string(kJobsFile);
    // The /proc link gives a resolved path, so the folder must be resolved too or the comparison
    // in fsync could miss it.
    count.folder = fs::canonical(folder);
    FileOps* before = install_file_ops(&count);
    {
        auto lock = state->lock();
        lock->jobs.emplace_back(make_job(1, JobState::Paused));
        lock.save_jobs();
    }
    // The counter lives on this test's stack, so the earlier operations must be back in place
    // before it is destroyed.
    install_file_ops(before);
    EXPECT_EQ(count.files, 1);
    EXPECT_EQ(count.folders, 1);
    EXPECT_TRUE(fs::exists(folder / kJobsFile));
    fs::remove_all(folder);
}

TEST(StartUp, SettingsFolderFollowsTheConfigHome) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(resolve_settings_folder(), fs::path("/cfg/io.vantoro.desktop"));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", "/home/u", 1);
    // An empty XDG_CONFIG_HOME counts as not set, so the path falls back to .config under HOME.
    EXPECT_EQ(resolve_settings_folder(), fs::path("/home/u/.config/io.vantoro.desktop"));
}

}  // namespace
}  // namespace vantoro::desktop
