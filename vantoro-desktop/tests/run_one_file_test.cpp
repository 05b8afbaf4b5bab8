// The check before a one-file send, with the server's answers made up here
// and a scripted worker that leaves a mark when it runs.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/run/one_file_check.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"

namespace vantoro::desktop {
namespace {

using testing::put_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The percentage is worked out on whole numbers, so 1 of 3 reads 33%.
TEST(OneFileCheck, ProgressTexts) {
    EXPECT_EQ(reading_progress_text(5, 10), "Reading your copy to compare: 50%");
    EXPECT_EQ(server_copy_progress_text(1, 3), "Reading the server's copy to compare: 33%");
    // A total of zero counts as complete, so an empty file shows 100% and nothing is divided by
    // zero.
    EXPECT_EQ(progress_percent(7, 0), 100u);
    // The product saturates: half of a huge total reads 1%, never wraps.
    EXPECT_EQ(progress_percent(uint64_t{1} << 63, UINT64_MAX), 1u);
    // Times 100 this no longer fits in 64 bits, so the product is held at UINT64_MAX, and dividing
    // that by the total gives 1.
    EXPECT_EQ(progress_percent(UINT64_MAX / 2, UINT64_MAX), 1u);
}

// One row: the user's setting, the server's answer and the end expected of the job.
// `message_start` is only compared as a prefix, so an empty one accepts any message. `during` has
// a default, which lets rows without an interruption leave it out.
struct Case {
    const char* name;
    IfExists mode;
    bool in_replace;
    std::optional<RemoteFile> remote;  // none: the server has no such file
    bool same_checksum;
    bool worker_runs;
    JobState state;
    std::string message_start;
    // What happens while the server is asked.
    enum class During { Nothing, Pause, Throw } during = During::Nothing;
};

// Each row runs a job from its offer to its end, with the server lookup replaced. Only a different
// or undecidable copy leads to a question; an absent file is sent and an identical one is skipped.
TEST(OneFileCheck, AnswersOfTheServer) {
    const std::string different = "The server already has a different file with this name.";
    const Case cases[] = {
        {"replace never asks", IfExists::Replace, false, RemoteFile{.bytes = 5}, false, true,
         JobState::Done, ""},
        {"named for replacing", IfExists::Ask, true, RemoteFile{.bytes = 5}, false, true,
         JobState::Done, ""},
        {"not on the server", IfExists::Ask, false, std::nullopt, false, true, JobState::Done, ""},
        {"identical copy", IfExists::Compare, false, RemoteFile{.bytes = 11}, true, false,
         JobState::Done, ""},
        {"another size", IfExists::Ask, false, RemoteFile{.bytes = 99, .checksum = "00"}, false,
         false, JobState::Paused, different},
        {"same size, other checksum", IfExists::Compare, false,
         RemoteFile{.bytes = 11, .checksum = "00"}, false, false, JobState::Paused, different},
        {"comparison off", IfExists::Ask, false,
         RemoteFile{.bytes = 11, .checksum_unavailable = "disabled"}, false, false,
         JobState::Paused, "This server has file comparison turned off"},
        {"no word", IfExists::Ask, false, RemoteFile{.bytes = 11}, false, false, JobState::Paused,
         "Vantoro cannot tell whether the files are identical."},
        {"checksums not kept", IfExists::Ask, false,
         RemoteFile{.bytes = 11, .checksum_unavailable = "notStored"}, false, false,
         JobState::Paused,
         "The server does not have a checksum for its copy and is not set to create one, so"},
        {"checksum failed", IfExists::Ask, false,
         RemoteFile{.bytes = 11, .checksum_unavailable = "unavailable"}, false, false,
         JobState::Paused, "The server could not create a checksum for its copy, so"},
        {"paused while asking", IfExists::Ask, false, RemoteFile{.bytes = 99}, false, false,
         JobState::Paused, "", Case::During::Pause},
        {"job thread fails", IfExists::Ask, false, RemoteFile{.bytes = 99}, false, false,
         JobState::Failed, "The transfer stopped unexpectedly.", Case::During::Throw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = testing::scratch_folder();
        // The script touches this file, so its presence afterwards tells whether the worker was
        // started at all.
        const fs::path mark = dir / "worker-ran";
        const fs::path script = dir / "worker.sh";
        // The script reads its input to the end before it answers, so whoever writes to it does
        // not meet a closed pipe. Its one JSON line reports success.
        put_file(
            script,
            "#!/bin/sh\ncat >/dev/null; touch '" + mark.string() +
                R"('; echo '{"ok":true,"verified":true,"blake3":null,"bytes":11,"resumed_bytes":0,"reused_bytes":0,"seconds":1.0,"error":null,"no_answer":false}')" +
                "\n");
        ::chmod(script.c_str(), 0700);
        const fs::path file = dir / "f.bin";
        // These are 11 bytes. A row with 99 differs by size alone, while rows with 11 leave the
        // decision to the checksum or to the reason for its absence.
        put_file(file, "hello world");
        // Declared before the lookup, which captures it by reference, and filled by `load_state`
        // below. The lookup may use it because no job starts before then.
        std::shared_ptr<AppState> state;
        // A copy, because the rows are const and the "identical copy" row gets its checksum only
        // once the file exists.
        std::optional<RemoteFile> remote = c.remote;
        int asked = 0;
        RunnerCalls runner = job_runner();
        runner.remote_file_lookup = [&](const engine::Ticket&, uint64_t size, bool checksum,
                                        const std::function<bool(uint64_t, uint64_t)>& progress)
            -> Result<std::optional<RemoteFile>> {
            ++asked;
            EXPECT_EQ(size, 11u);
            // The server is asked for a checksum only when the setting is Compare; under Ask the
            // lookup goes without one.
            EXPECT_EQ(checksum, c.mode == IfExists::Compare);
            progress(1, 2);
            // The pause lands before the answer does, so the different file reported afterwards
            // must not turn into a question.
            if (c.during == Case::During::Pause) pause_job(*state, 1);
            if (c.during == Case::During::Throw) throw std::runtime_error("lost");
            return remote;
        };
        state = load_state(Store{std::nullopt, std::make_shared<ChecksumCache>()}, script, dir, {},
                           std::move(runner));
        // Computed from the file itself, so the two copies match by construction. It has to follow
        // `load_state`, since it needs the state's store.
        if (remote && c.same_checksum) remote->checksum = local_file_checksum(state->store, file);
        engine::Ticket t;
        t.v = 1;
        t.h = "127.0.0.1:1";  // nothing answers there: the version check finds no objection
        t.p = 1;
        t.i = {1};
        t.s = "secret";
        t.d = "upload";
        t.n = "f.bin";
        LinkOffer offer;
        offer.id = 7;
        offer.ticket = make_ticket_view(t);
        offer.ticket_text = engine::ticket_to_text(t);
        offer.local = file;
        offer.replace = c.in_replace;
        {
            // The setting has to be in place before the job is created, and the braces release the
            // lock before that call.
            auto lock = state->lock();
            lock->settings.if_exists = c.mode;
            lock->offers.push_back(offer);
        }
        ASSERT_TRUE(create_job_from_offer(state, offer));
        Job j;
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Waits for both an inactive state and a cleared control block, because the state alone
        // may settle while a part still holds its block. The limit makes a stuck job fail the
        // checks below instead of hanging the test.
        do {
            std::this_thread::sleep_for(10ms);
            // The copy is made while the temporary lock lives, that is, until the end of this
            // statement.
            j = **state->lock()->find_job(1);
        } while ((is_active(j.state) || j.worker_control) &&
                 std::chrono::steady_clock::now() < until);
        EXPECT_EQ(j.state, c.state);
        EXPECT_EQ(fs::exists(mark), c.worker_runs);
        // The whole `||` is the condition: no question to the server for Replace or a file named
        // for replacing, exactly one otherwise.
        EXPECT_EQ(asked, c.mode == IfExists::Replace || c.in_replace ? 0 : 1);
        EXPECT_TRUE(j.message.value_or("").starts_with(c.message_start)) << j.message.value_or("");
        // A user's pause and a question both end as Paused; the missing clash and message tell
        // them apart.
        if (c.during == Case::During::Pause) {
            EXPECT_TRUE(j.clashes.empty());
            EXPECT_EQ(j.message, std::nullopt);
        } else if (c.state == JobState::Paused) {
            ASSERT_EQ(j.clashes.size(), 1u);
            EXPECT_EQ(j.clashes[0].path, "f.bin");
            EXPECT_EQ(j.clashes[0].local_bytes, 11u);
            EXPECT_EQ(j.clashes[0].remote_bytes, c.remote->bytes);
        }
        // Done without a worker means the upload was skipped as identical, and the job has to name
        // the file it skipped.
        if (!c.worker_runs && c.state == JobState::Done) {
            EXPECT_EQ(j.same, std::vector<std::string>{"f.bin"});
        }
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace vantoro::desktop
