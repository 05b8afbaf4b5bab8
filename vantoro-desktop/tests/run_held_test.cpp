#include <sys/stat.h>

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/job_thread.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"

namespace vantoro::desktop {
namespace {

using testing::file_text;
using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;

struct Held {
    fs::path dir = testing::scratch_folder();
    std::shared_ptr<AppState> state =
        load_state(Store{std::nullopt, std::make_shared<ChecksumCache>()}, "/bin/true", "/dl", {});
    fs::path target = dir / "photos";
    fs::path hold = target / ".vantoro-held";

    explicit Held(IfExists mode) {
        fs::create_directories(hold);
        Job j = make_job(1, JobState::Running);  // the outcome left it running
        j.local = dir;
        j.ticket.set = true;
        j.ticket.file_name = "photos";
        auto lock = state->lock();
        lock->settings.if_exists = mode;
        lock->jobs.emplace_back(std::move(j));
    }
    ~Held() { fs::remove_all(dir); }
    void both(const std::string& name, std::string_view held, std::string_view existing) {
        fs::create_directories((hold / name).parent_path());
        fs::create_directories((target / name).parent_path());
        put_file(hold / name, held);
        put_file(target / name, existing);
    }
    Job job() { return **state->lock()->find_job(1); }
};

TEST(HeldFiles, CompareDropsIdenticalVersionsAndAsksAboutTheRest) {
    Held same(IfExists::Compare);
    same.both("a.jpg", "same", "same");
    same.both("sub/b.jpg", "also", "also");
    sort_held_files(*same.state, 1);
    Job j = same.job();
    EXPECT_EQ(j.state, JobState::Done);
    EXPECT_EQ(j.same, (std::vector<std::string>{"a.jpg", "sub/b.jpg"}));
    EXPECT_TRUE(j.finished_at);
    EXPECT_FALSE(fs::exists(same.hold));

    Held differ(IfExists::Compare);
    differ.both("a.jpg", "new!", "old!");
    differ.both("Zeta.jpg", "longer", "short");
    differ.both("same.jpg", "x", "x");
    sort_held_files(*differ.state, 1);
    j = differ.job();
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_EQ(j.message,
              "Everything else is in the folder. It already has different files with 2 of these "
              "names. Replace them with the new ones, or keep yours?");
    // Bytewise order: upper case before lower case.
    ASSERT_EQ(j.clashes.size(), 2u);
    EXPECT_EQ(j.clashes[0].path, "Zeta.jpg");
    EXPECT_EQ(j.clashes[0].local_bytes, 5u);
    EXPECT_EQ(j.clashes[0].remote_bytes, 6u);
    EXPECT_TRUE(j.clashes[0].local_modified);
    EXPECT_EQ(j.clashes[1].path, "a.jpg");
    EXPECT_EQ(j.same, std::vector<std::string>{"same.jpg"});
    EXPECT_TRUE(fs::exists(differ.hold / "a.jpg"));
    EXPECT_FALSE(fs::exists(differ.hold / "same.jpg"));
}

TEST(HeldFiles, AskTurnsEveryHeldFileIntoAClash) {
    Held ask(IfExists::Ask);
    ask.both("a.jpg", "same", "same");
    sort_held_files(*ask.state, 1);
    Job j = ask.job();
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_EQ(j.message,
              "Everything else is in the folder. It already has a different file with this name. "
              "Replace it with the new one, or keep yours?");
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_TRUE(fs::exists(ask.hold / "a.jpg"));

    // A job the outcome already settled is left alone.
    Held settled(IfExists::Ask);
    settled.both("a.jpg", "x", "y");
    settled.state->lock()->find_job(1)->edit().worker_control = std::make_shared<WorkerControl>();
    sort_held_files(*settled.state, 1);
    EXPECT_TRUE(settled.job().clashes.empty());
}

TEST(HeldFiles, FirstPartDoneWithClashesAsksAboutThem) {
    Held h(IfExists::Ask);
    {
        auto lock = h.state->lock();
        Job& j = lock->find_job(1)->edit();
        j.first_done = true;
        j.later = {"a", "b"};
        j.clashes = {FileClash{"a"}, FileClash{"b"}};
        // The first part's worker has ended: a control block here would be
        // a running part's, which is never asked over.
        j.worker_control.reset();
    }
    continue_after_first_part(*h.state, 1);
    Job j = h.job();
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_FALSE(j.worker_control);
    EXPECT_EQ(j.message,
              "Everything else is on the server. It already has different files with 2 of these "
              "names. Replace them, or keep the server's?");
}

// Held versions an earlier run left (it was paused at its question, or the
// window was closed) meet a run that holds nothing, because "if a file
// exists" became replace: they are sorted and asked about, never left
// waiting nor thrown away.
TEST(HeldFiles, VersionsLeftByAnEarlierRunAreSortedAfterARunThatHeldNothing) {
    Held h(IfExists::Replace);
    h.both("a.jpg", "new!", "old!");
    const fs::path worker = h.dir / "worker.sh";
    put_file(worker,
             "#!/bin/sh\ncat >/dev/null\necho "
             "'{\"ok\":true,\"verified\":true,\"bytes\":4,\"resumed_bytes\":0,"
             "\"reused_bytes\":0,\"seconds\":1.0,\"error\":null,\"no_answer\":false}'\n");
    ::chmod(worker.c_str(), 0700);
    auto state =
        load_state(Store{std::nullopt, std::make_shared<ChecksumCache>()}, worker, h.dir, {});
    JobStart start;
    start.job = h.job();
    start.job.ticket.direction = "download";
    start.control = std::make_shared<WorkerControl>();
    start.job.worker_control = start.control;
    start.job.ticket_text = "ticket-1";
    state->lock()->settings.if_exists = IfExists::Replace;
    state->lock()->jobs.emplace_back(start.job);
    run_job(state, std::move(start));

    Job j = **state->lock()->find_job(1);
    EXPECT_EQ(j.state, JobState::Paused);
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_EQ(j.clashes[0].path, "a.jpg");
    EXPECT_EQ(file_text(h.hold / "a.jpg"), "new!");
}

// A cancel while the held files are sorted removes them; the sorting's
// verdict about them is then dropped.
TEST(HeldFiles, ACancelDuringTheSortingStands) {
    Held h(IfExists::Ask);
    h.both("a.jpg", "new!", "old!");
    HeldSort sorted = sort_held_names(*h.state, h.job());
    ASSERT_EQ(sorted.clashes.size(), 1u);
    cancel_job(*h.state, 1);
    settle_held_sort(*h.state, 1, sorted);
    Job j = h.job();
    EXPECT_EQ(j.state, JobState::Cancelled);
    EXPECT_TRUE(j.clashes.empty());
    EXPECT_EQ(j.message, std::nullopt);
    EXPECT_FALSE(fs::exists(h.hold));
}

// A sorting outlived by a cancel and a new run that holds again: the hold
// folder is the new run's, and the old verdict removes nothing from it.
TEST(HeldFiles, ASortingOutlivedByANewRunLeavesItsHeldFiles) {
    Held h(IfExists::Compare);
    h.both("a.jpg", "same", "same");
    const Job sorted_run = h.job();
    cancel_job(*h.state, 1);
    fs::create_directories(h.hold);
    put_file(h.hold / "a.jpg", "same");
    {
        auto lock = h.state->lock();
        run_started(lock->find_job(1)->edit());
    }
    settle_held_sort(*h.state, 1, sort_held_names(*h.state, sorted_run));
    EXPECT_EQ(file_text(h.hold / "a.jpg"), "same");
    EXPECT_EQ(h.job().state, JobState::Running);
}

// The job thread, the background comparison and an answer to a question may
// each try to start the second part: only the first start counts.
TEST(SecondPart, StartsOnlyWhileNoPartRuns) {
    Held h(IfExists::Ask);
    {
        auto lock = h.state->lock();
        Job& j = lock->find_job(1)->edit();
        j.ticket.folder = true;
        j.ticket.direction = "upload";
        j.ticket_text.reset();  // nothing really starts
        j.first_done = true;
        j.later = {"a"};
        j.replace = {"a"};
    }
    continue_after_first_part(*h.state, 1);
    const auto first = h.job().worker_control;
    ASSERT_TRUE(first);
    continue_after_first_part(*h.state, 1);
    EXPECT_EQ(h.job().worker_control, first);
    EXPECT_EQ(h.job().state, JobState::Running);
}

}  // namespace
}  // namespace vantoro::desktop
