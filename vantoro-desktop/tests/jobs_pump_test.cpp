/*
 * Checks how queued jobs are chosen, marked as running, saved, handed to the runner and published.
 * The runner is replaced by a callback that only records its arguments, so no transfer takes
 * place. The tests fill the job list under the state lock, release it, and then call the pump or
 * the removal, which are called without the lock. Two tests do this from eight threads to check
 * that no job starts twice and that the newest state is published.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/pump.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;
namespace fs = std::filesystem;

struct Started {
    uint64_t id;
    uint64_t speed_bps;
    bool continuing;
};

// Shared by the test and the callbacks, which may run on several threads. The mutex guards the
// started list; the publish count is atomic and needs no lock.
struct Recorder {
    std::mutex mutex;
    std::vector<Started> started;
    std::atomic<int> published{0};
};

// The callbacks own a share of the recorder, so it lives as long as the state can call them.
// Without a folder the store has nowhere to save to.
std::shared_ptr<AppState> make_state(const std::shared_ptr<Recorder>& rec,
                                     std::optional<fs::path> folder = std::nullopt) {
    return load_state(
        Store{folder, nullptr}, "/bin/true", "/dl", [rec](Snapshot) { ++rec->published; },
        RunnerCalls{[rec](std::shared_ptr<AppState>, uint64_t id,
                          std::shared_ptr<WorkerControl> control, uint64_t speed, bool continuing) {
            // The control must already exist when the runner is called.
            EXPECT_TRUE(control);
            std::lock_guard guard(rec->mutex);
            rec->started.push_back({id, speed, continuing});
        }});
}

// Reads the list without the mutex, so call it only after all pumping threads have been joined.
// The ids come in the order the runner got them.
std::vector<uint64_t> started_ids(Recorder& rec) {
    std::vector<uint64_t> ids;
    for (const auto& s : rec.started) ids.push_back(s.id);
    return ids;
}

TEST(Pump, WhichQueuedJobsStart) {
    struct Case {
        const char* name;
        StartMode mode;
        uint8_t parallel;
        int running;
        // Queue mode goes by started_at, then by the lower id, so 2 comes before 4. The limit is
        // held between 1 and 8, and running jobs use it up: 3 less 1 leaves two starts, and 20
        // counts as 8, less 6, which also leaves two. Now mode ignores the limit and the times.
        // Job 6 is passed over although it has the earliest time of the queued jobs.
        std::vector<uint64_t> expected;
    };
    // Queued: id 5 at 300, id 4 at 200, id 2 at 200, id 6 at 100 without a
    // ticket, id 3 at 400.
    const Case cases[] = {
        {"queue, 3 with one running", StartMode::Queue, 3, 1, {2, 4}},
        {"queue, 0 counts as 1", StartMode::Queue, 0, 0, {2}},
        {"queue, 20 counts as 8", StartMode::Queue, 20, 6, {2, 4}},
        {"queue, limit already reached", StartMode::Queue, 2, 3, {}},
        {"now: every one in list order", StartMode::Now, 1, 3, {5, 4, 2, 3}},
    };
    for (const auto& c : cases) {
        auto folder = testing::scratch_folder();
        auto rec = std::make_shared<Recorder>();
        auto state = make_state(rec, folder);
        {
            auto lock = state->lock();
            lock->settings.start_mode = c.mode;
            lock->settings.parallel = c.parallel;
            lock->settings.speed_limit_mbps = 5;
            // Ids from 100 up keep these jobs apart from the queued ones when the saved file is
            // checked below.
            for (int i = 0; i < c.running; ++i)
                lock->jobs.emplace_back(make_job(100 + i, JobState::Running));
            lock->jobs.emplace_back(make_job(5, JobState::Queued, 300));
            lock->jobs.emplace_back(make_job(4, JobState::Queued, 200));
            lock->jobs.emplace_back(make_job(2, JobState::Queued, 200));
            lock->jobs.emplace_back(make_job(6, JobState::Queued, 100, false));
            lock->jobs.emplace_back(make_job(3, JobState::Queued, 400));
            // Has the earliest time of all, so it would come first if paused jobs were taken.
            lock->jobs.emplace_back(make_job(7, JobState::Paused, 1));
        }
        pump_jobs(*state);
        EXPECT_EQ(started_ids(*rec), c.expected) << c.name;
        // One pump publishes once, however many jobs it starts, even none.
        EXPECT_EQ(rec->published, 1) << c.name;
        // Saved once the jobs are marked: the file shows them running.
        auto saved = read_jobs_json(testing::file_text(folder / "transfers.json"));
        // When nothing starts, nothing is saved. The missing file then reads as empty text, which
        // is not a valid job list.
        EXPECT_EQ(saved.has_value(), !c.expected.empty()) << c.name;
        if (saved) {
            std::vector<uint64_t> running;
            for (const auto& job : *saved)
                if (job.state == JobState::Running && job.id < 100) running.push_back(job.id);
            std::sort(running.begin(), running.end());
            std::vector<uint64_t> expected = c.expected;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(running, expected) << c.name;
        }
        auto lock = state->lock();
        for (uint64_t id : c.expected) {
            const Job& job = **lock->find_job(id);
            EXPECT_EQ(job.state, JobState::Running);
            EXPECT_TRUE(job.worker_control);
        }
        EXPECT_EQ((*lock->find_job(6))->state, JobState::Queued);
        // The setting is in megabits and the runner takes bits per second: 5 becomes 5000000.
        for (const auto& s : rec->started) EXPECT_EQ(s.speed_bps, 5000000u);
    }
}

TEST(Pump, MarkingRunningClearsTheLastRunsTraces) {
    auto rec = std::make_shared<Recorder>();
    auto state = make_state(rec);
    {
        auto lock = state->lock();
        Job j = make_job(1, JobState::Queued);
        j.continuing = true;
        j.message = "Waiting.";
        j.details = "d";
        j.blocked_by = "server";
        j.finished_at = 5;
        j.phase = "kept";
        lock->jobs.emplace_back(std::move(j));
    }
    pump_jobs(*state);
    ASSERT_EQ(rec->started.size(), 1u);
    // The runner is told to continue while the job's own flag is already cleared, so the flag
    // serves one start only.
    EXPECT_TRUE(rec->started[0].continuing);
    auto lock = state->lock();
    const Job& j = *lock->jobs[0];
    EXPECT_FALSE(j.continuing);
    EXPECT_FALSE(j.message);
    EXPECT_FALSE(j.details);
    EXPECT_EQ(j.blocked_by, "");
    EXPECT_FALSE(j.finished_at);
    // Marking a job as running leaves the phase alone, unlike the fields above.
    EXPECT_EQ(j.phase, "kept");
}

TEST(Pump, EightThreadsStartEachJobOnce) {
    auto rec = std::make_shared<Recorder>();
    auto state = make_state(rec);
    {
        auto lock = state->lock();
        lock->settings.start_mode = StartMode::Now;
        for (uint64_t id = 1; id <= 200; ++id)
            lock->jobs.emplace_back(make_job(id, JobState::Queued));
    }
    // Here 160 calls compete for 200 jobs. Choosing a job and marking it must happen under one
    // hold of the lock; otherwise two threads could pick the same job and the list would hold more
    // than 200 ids.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) pump_jobs(*state);
        });
    for (auto& t : threads) t.join();
    auto ids = started_ids(*rec);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 200u);
    for (uint64_t id = 1; id <= 200; ++id) EXPECT_EQ(ids[id - 1], id);
}

TEST(Pump, PublishesWithoutTheLockAndTheLastStateAlwaysArrives) {
    // Declared before it is loaded, because the publish callback refers to it.
    std::shared_ptr<AppState> state;
    std::atomic<int> calls{0};
    std::atomic<bool> lock_was_free{true};
    std::mutex seen_mutex;
    uint64_t last_done = 0;
    state = load_state(Store{}, "/bin/true", "/dl", [&](Snapshot snap) {
        ++calls;
        // Another thread can take the state lock while the page is fed.
        auto free = std::async(std::launch::async, [&] { state->lock(); });
        if (free.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            lock_was_free = false;
        std::lock_guard guard(seen_mutex);
        // A later call overwrites an earlier one, so an old snapshot delivered last would leave a
        // value below 400 here.
        if (!snap.jobs.empty()) last_done = snap.jobs[0].job->done;
    });
    state->lock()->jobs.emplace_back(make_job(1, JobState::Done));
    std::vector<std::thread> threads;
    std::atomic<uint64_t> counter{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                {
                    auto lock = state->lock();
                    // The counter goes up under the state lock, so done only grows and ends at 8 ×
                    // 50 = 400.
                    lock->jobs[0].edit().done = ++counter;
                }
                pump_jobs(*state);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(lock_was_free);
    // Pumps that overlap may share a publish, so fewer than 400 calls are fine. The last change
    // must still get through, or the page would stay on old numbers.
    EXPECT_LE(calls, 400);
    EXPECT_EQ(last_done, 400u);
}

TEST(Pump, RemovingJobsTakesOnlyFinishedOnes) {
    auto folder = testing::scratch_folder();
    auto rec = std::make_shared<Recorder>();
    auto state = make_state(rec, folder);
    {
        auto lock = state->lock();
        lock->jobs.emplace_back(make_job(1, JobState::Running));
        lock->jobs.emplace_back(make_job(2, JobState::Done));
        lock->jobs.emplace_back(make_job(3, JobState::Failed));
    }
    // Job 1 is still running and 99 does not exist. Both are passed over without an error, so one
    // job goes and two stay in the file.
    EXPECT_EQ(remove_jobs_by_id(*state, {1, 2, 99}), 1u);
    EXPECT_EQ(read_jobs_json(testing::file_text(folder / "transfers.json")).value().size(), 2u);
    EXPECT_EQ(remove_jobs_by_id(*state, {}), 0u);
    // The second call removed nothing and published all the same.
    EXPECT_EQ(rec->published, 2);
}

}  // namespace
}  // namespace vantoro::desktop
