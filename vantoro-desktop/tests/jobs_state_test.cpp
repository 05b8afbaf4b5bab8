#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"

namespace vantoro::desktop {
namespace {

using testing::file_text;
using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;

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
    const std::string bad_jobs = "[{\"id\":1}]";
    const std::string bad_settings = "{\"parallel\":300}";
    const std::string bad_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    put_file(folder / "transfers.json", bad_jobs);
    put_file(folder / "settings.json", bad_settings);
    put_file(folder / "trusted-certificates.pem", bad_pem);
    auto state = load(folder);
    {
        auto lock = state->lock();
        EXPECT_TRUE(lock->jobs.empty());
        EXPECT_EQ(lock->settings, Settings{});
        lock->settings.lanes = 2;
        lock.save_settings();
        lock.save_jobs();
    }
    std::map<std::string, std::string> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (auto at = name.find(".unreadable-"); at != std::string::npos)
            aside[name.substr(0, at)] = file_text(entry.path());
    }
    EXPECT_EQ(aside["transfers.json"], bad_jobs);
    EXPECT_EQ(aside["settings.json"], bad_settings);
    EXPECT_EQ(aside["trusted-certificates.pem"], bad_pem);
    EXPECT_EQ(read_settings_json(file_text(folder / "settings.json")).value().lanes, 2);
    EXPECT_EQ(file_text(folder / "transfers.json"), "[]");
}

TEST(StartUp, NoSettingsFolderWritesNothing) {
    auto state = load_state(Store{}, "/bin/true", "/home/u/Downloads", {});
    auto lock = state->lock();
    lock->settings.lanes = 3;
    lock.save_settings();
    lock.save_jobs();
    EXPECT_EQ(lock->settings.lanes, 3);
}

TEST(StartUp, SavedFilesAreOwnerOnly) {
    auto folder = testing::scratch_folder() / "deeper" / "io.vantoro.desktop";
    auto state = load(folder);
    state->lock().save_settings();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_text(folder / "settings.json"), write_settings_json(Settings{}).value());
}

TEST(StartUp, SettingsFolderFollowsTheConfigHome) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(resolve_settings_folder(), fs::path("/cfg/io.vantoro.desktop"));
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(resolve_settings_folder(), fs::path("/home/u/.config/io.vantoro.desktop"));
}

}  // namespace
}  // namespace vantoro::desktop
