/*
 * Checks how the end of a transfer becomes a sentence for the user and a final state for the job.
 * The classifier tests pass raw error texts to `classify_failure` and `transport_hint` and compare
 * the wording. The others put a job into a fresh state, call `apply_outcome` with a stop reason,
 * an outcome, both or neither, and read the job back. Outcomes are built by hand, so no transfer
 * has to fail for real. Cancelling also deletes partial files, which is why those cases lay out
 * real folders first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/run/apply_outcome.hpp"
#include "vantoro/desktop/run/stop.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;

// Builds the form "message (os error N)" from the running system's own text and number, so the
// rows hold wherever the errno values differ. On Linux, ENOSPC gives "No space left on device (os
// error 28)".
std::string os_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Feeds one error text per row to the classifier. Some texts hold the phrases of two rules, and
// those rows fix which rule wins.
TEST(Classifier, EachRuleByItsPhrase) {
    struct Case {
        std::string error;
        bool no_answer;
        std::string_view starts;
    };
    // The same text can lead to different sentences: "connection reset by peer" blames the link
    // when `no_answer` is set and the connection when it is not. Likewise "the server did not
    // answer" blames the link on its own, but not after "could not reach the server". A new rule
    // has to keep these priorities.
    const Case cases[] = {
        {"Stopped by an administrator", false, "An administrator of h.example stopped"},
        {"paused on the Transfers page", false, "This transfer was paused on h.example's"},
        {"waited too long for its turn", false, "h.example is busy"},
        {"connect: Name or service not known", false, "Could not find the server h.example."},
        {"the server has no space left", false, "h.example does not have enough free space"},
        {"write: " + os_text(ENOSPC), false, "The disk is full."},
        {"write: " + os_text(EDQUOT), false, "The disk is full."},
        {"open: " + os_text(EACCES), false, "Vantoro cannot read or write there."},
        {"open: " + os_text(EROFS), false, "Vantoro cannot read or write there."},
        {"Access is Denied", false, "Vantoro cannot read or write there."},
        {"open: " + os_text(ENOENT), false, "Something chosen to send is no longer there."},
        // Numbers are whole: EIO and EHOSTDOWN are neither disk nor permission
        // faults, and error 50 is not error 5.
        {"read: " + os_text(EIO), false, "The transfer stopped."},
        {"send: (os error 112)", false, "The transfer stopped."},
        {"thing (os error 50)", false, "The transfer stopped."},
        {"the name already exists", false, "The server already has something"},
        {"those names are reserved", false, "One of the names cannot be stored"},
        {"this needs a newer Vantoro", false, "This upload needs a newer Vantoro Desktop."},
        {"TLS: the certificate could not be verified", false,
         "h.example's security certificate could not be verified."},
        {"BLAKE3 mismatch", false, "The file did not arrive intact"},
        {"could not reach the transfer port", false, "Vantoro could not reach h.example's"},
        // Nothing of the server answered: said so, whatever else the text holds.
        {"Could not reach h.example. Check your connection, then try again. (Connection refused)",
         false, "Vantoro could not reach h.example. Check that the server is running"},
        {"could not reach the server: the server did not answer; ask for a new one: refused", false,
         "Vantoro could not reach h.example. Check that the server is running"},
        // A full disk the server reports is the server's.
        {"the other side reported an error: write: No space left on device (os error 28)", false,
         "h.example does not have enough free space for this upload."},
        {"connection reset by peer", true, "h.example no longer takes this link."},
        {"the server did not answer", false, "h.example no longer takes this link."},
        {"connection reset by peer", false, "The connection to h.example was lost."},
        {"", false, "The transfer stopped. What arrived is kept; Retry continues from there."},
    };
    // Only the opening of each sentence is compared, so its later wording can change without
    // touching the table. A failure prints the error text with the full sentence.
    for (const auto& c : cases)
        EXPECT_TRUE(classify_failure(c.error, c.no_answer, "h.example").starts_with(c.starts))
            << c.error << " -> " << classify_failure(c.error, c.no_answer, "h.example");

    // The transfer port is not the web port a host text names.
    // Only a run on Automatic reaches this sentence (a forced protocol has
    // its own), so it sends no one to Protocol.
    EXPECT_EQ(classify_failure("could not reach the transfer port: x", false, "h.example:8443"),
              "Vantoro could not reach h.example's transfer port, but the link still works. Check "
              "that this network lets Vantoro through, then choose Retry.");
    // Here the web server itself is out of reach, so the port stays in the sentence, unlike the
    // case above, where ":8443" is dropped from the host.
    EXPECT_TRUE(classify_failure("could not reach the server: x", false, "h.example:8443")
                    .starts_with("Vantoro could not reach h.example:8443. "));

    // Port 443 is the default for HTTPS and is left out of the text; any other port, such as 8443,
    // has to be shown for the address to be usable.
    TicketView v;
    v.host = "h.example";
    v.web_port = 8443;
    EXPECT_EQ(host_text(v), "h.example:8443");
    v.web_port = 443;
    EXPECT_EQ(host_text(v), "h.example");
}

// A hint is given only when the error fits the forced protocol. Its wording depends on where the
// protocol was forced: "settings" points to Protocol in Settings, "server" to the settings saved
// for that host.
TEST(Classifier, TransportHintNamesTheSetting) {
    EXPECT_EQ(
        transport_hint("x: could not reach the transfer port", {"settings", Transport::Tcp}, "h"),
        "Protocol in Settings is set to Vantoro TCP, and h cannot be reached over it from "
        "this network. Use Automatic to let Vantoro find a route that works.");
    // Forced HTTPS is recognised by another phrase than forced TCP: the server not offering it,
    // rather than a transfer port out of reach.
    EXPECT_EQ(
        transport_hint("h does not offer transfers over HTTPS", {"server", Transport::Https}, "h"),
        "The saved settings for h use only HTTPS, and h does not offer transfers over "
        "HTTPS. Use Automatic for this server to let Vantoro find a route that works.");
    // An error that has nothing to do with the route gives no hint, even with a protocol forced.
    EXPECT_FALSE(transport_hint("connection reset", {"settings", Transport::Udp}, "h"));
    // Compared exactly, case included.
    EXPECT_FALSE(
        transport_hint("Could Not Reach The Transfer Port", {"settings", Transport::Udp}, "h"));
}

// Gives a test its own state and scratch folder, and removes the folder at the end. Each helper
// holds the lock for one statement only. `job()` returns a copy, so a test has to call it again
// after `apply_outcome` to see the changes, and the id must already be in the list.
struct OutcomeFixture {
    fs::path dir = testing::scratch_folder();
    std::shared_ptr<AppState> state = load_state(Store{}, "/bin/true", "/dl", {});
    ~OutcomeFixture() { fs::remove_all(dir); }

    void add(Job job) { state->lock()->jobs.emplace_back(std::move(job)); }
    Job job(uint64_t id = 1) { return **state->lock()->find_job(id); }
};

// The fixed 7 reused bytes differ from the totals passed in, so a mix-up of `done` and `reused`
// would show.
Outcome ok_outcome(uint64_t bytes) {
    Outcome o;
    o.ok = true;
    o.verified = true;
    o.bytes = bytes;
    o.reused_bytes = 7;
    return o;
}

// Leaves `ok` and the byte counts at their defaults; only the error text and the no-answer flag
// are set.
Outcome failed(std::string error, bool no_answer = false) {
    Outcome o;
    o.error = std::move(error);
    o.no_answer = no_answer;
    return o;
}

// Fixes which input decides. Success wins over a pause that came too late, a pause wins over a
// worker's failure, and with neither a stop nor an outcome the job has stopped unexpectedly.
TEST(ApplyOutcome, StatesByStopAndOutcome) {
    struct Case {
        const char* name;
        std::optional<StopReason> stop;
        std::optional<Outcome> outcome;
        std::string tail;
        JobState state;
        std::optional<std::string> message;
        std::optional<std::string> details;
        bool needs_new_link;
    };
    // Absent and empty details are different results. No outcome and no output lines leave
    // `details` unset, while a failure with an empty error text sets it to an empty string. Only
    // the no-answer row needs a new link, as its old one is no longer accepted.
    const Case cases[] = {
        {"no outcome, no stop", std::nullopt, std::nullopt, "line 1\nline 2", JobState::Failed,
         std::string(kStoppedUnexpectedly), "line 1\nline 2", false},
        {"no outcome, no lines", std::nullopt, std::nullopt, "", JobState::Failed,
         std::string(kStoppedUnexpectedly), std::nullopt, false},
        {"paused before the child", StopReason::Pause, std::nullopt, "", JobState::Paused,
         std::nullopt, "old", false},
        {"paused, worker failed", StopReason::Pause, failed("x"), "", JobState::Paused,
         std::nullopt, "old", false},
        {"success despite a pause", StopReason::Pause, ok_outcome(50), "", JobState::Done,
         std::nullopt, std::nullopt, false},
        {"no answer with reset", std::nullopt, failed("connection reset", true), "",
         JobState::Failed,
         "files.example.com no longer takes this link. A link has to be used before it expires, "
         "and one that finished a transfer cannot be used again. What arrived is kept, and a new "
         "link for the same files continues it.",
         "connection reset", true},
        {"no error text", std::nullopt, failed(""), "", JobState::Failed,
         "The transfer stopped. What arrived is kept; Retry continues from there.", "", false},
    };
    for (const auto& c : cases) {
        OutcomeFixture f;
        Job j = make_job(1, JobState::Running);
        // A marker: rows that expect "old" show that a pause leaves the details alone, and the
        // others that they are replaced or cleared.
        j.details = "old";
        // The control block, route and lane count are filled in so that clearing them below can be
        // seen.
        j.worker_control = std::make_shared<WorkerControl>();
        j.route = "udp";
        j.lanes_running = 4;
        f.add(j);
        apply_outcome(*f.state, 1, c.stop, c.outcome, c.tail);
        Job got = f.job();
        EXPECT_EQ(got.state, c.state) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
        EXPECT_EQ(got.details, c.details) << c.name;
        EXPECT_EQ(got.needs_new_link, c.needs_new_link) << c.name;
        // These belong to a running part and must go however it ended. A control block left behind
        // would make the job look as if a part were still running.
        EXPECT_FALSE(got.worker_control) << c.name;
        EXPECT_EQ(got.route, "") << c.name;
        EXPECT_EQ(got.lanes_running, 0) << c.name;
        // Holds for the paused rows too: the time is set whenever the run ends here, not only on
        // Done or Failed.
        EXPECT_TRUE(got.finished_at) << c.name;
        // The counts come straight from the outcome: 50 bytes done and 7 reused, as built by
        // `ok_outcome(50)`.
        if (c.state == JobState::Done) {
            EXPECT_EQ(got.done, 50u);
            EXPECT_EQ(got.reused, 7u);
            EXPECT_EQ(got.verified, true);
        }
    }
}

// Four jobs with their own ids share one state, and each is settled by a separate call.
TEST(ApplyOutcome, ForcedTransportAndHeldFilesAndSecondPart) {
    OutcomeFixture f;
    Job forced = make_job(1, JobState::Running);
    // The first member names where the protocol was forced. It ends up in `blocked_by`, and the
    // hint takes the place of the classifier's sentence.
    forced.transport_override = TransportOverride{"settings", Transport::Tcp};
    f.add(forced);
    apply_outcome(*f.state, 1, std::nullopt, failed("could not reach the transfer port"), "");
    EXPECT_EQ(f.job().blocked_by, "settings");
    EXPECT_TRUE(f.job().message->starts_with("Protocol in Settings is set to Vantoro TCP"));

    // Without a forced protocol: the unreachable transfer port's own sentence,
    // and blockedBy as it was.
    Job plain = make_job(2, JobState::Running);
    plain.blocked_by = "server";
    f.add(plain);
    apply_outcome(*f.state, 2, std::nullopt, failed("could not reach the transfer port"), "");
    EXPECT_EQ(f.job(2).blocked_by, "server");
    EXPECT_TRUE(f.job(2).message->starts_with("Vantoro could not reach"));

    // A successful set is not finished while its target still has a hold folder, even an empty
    // one. The job stays Running with a new phase and no finish time, because the held files still
    // have to be sorted.
    Job set = make_job(3, JobState::Running);
    set.ticket.set = true;
    set.local = f.dir;
    set.ticket.file_name = "photos";
    fs::create_directories(f.dir / "photos" / ".vantoro-held");
    f.add(set);
    apply_outcome(*f.state, 3, std::nullopt, ok_outcome(10), "");
    EXPECT_EQ(f.job(3).state, JobState::Running);
    EXPECT_EQ(f.job(3).phase, "Checking the files already in the folder");
    EXPECT_FALSE(f.job(3).finished_at);

    // The second part of a folder upload: `first_done` is set and `later` names what this part
    // sent. Its outcome counts 3 bytes for this part alone, so the total cannot be taken from it.
    Job second = make_job(4, JobState::Running);
    second.ticket.folder = true;
    second.ticket.direction = "upload";
    second.later = {"b.txt"};
    second.first_done = true;
    second.verified = std::nullopt;
    put_file(f.dir / "a.txt", "12345");
    second.items = {f.dir / "a.txt"};
    f.add(second);
    apply_outcome(*f.state, 4, std::nullopt, ok_outcome(3), "");
    Job got = f.job(4);
    EXPECT_EQ(got.state, JobState::Done);
    EXPECT_TRUE(got.later.empty());
    // Planned again from all items: the file and the send's lead bytes.
    EXPECT_EQ(got.done, plan_send(second.items, {})->size);
    // The file alone has 5 bytes, so a larger total shows that the lead bytes are counted and that
    // the outcome's 3 was not used.
    EXPECT_GT(got.done, 5u);
    // This outcome says verified, but the first part left no verdict, and the job as a whole keeps
    // none.
    EXPECT_EQ(got.verified, std::nullopt);
}

// Cancelling a download removes its partial data and hold folder but nothing that belongs to the
// user. Each block sets up another layout and checks both what is gone and what remains.
TEST(ApplyOutcome, CancelRemovesWhatTheDownloadLeft) {
    OutcomeFixture f;
    // One file: its part, resume and seed files, nothing else.
    put_file(f.dir / ".f1.vantoro-part", "p");
    put_file(f.dir / ".f1.vantoro-part.resume", "r");
    put_file(f.dir / ".f1.vantoro-part.seed", "s");
    // A neighbour in the same folder, to show that the cleanup goes by name and does not sweep the
    // folder.
    put_file(f.dir / "other.txt", "o");
    Job one = make_job(1, JobState::Running);
    one.local = f.dir;
    one.done = 10;
    f.add(one);
    // The worker reports an error as well, but the cancel decides: the job is Cancelled, not
    // Failed. `done` returns to 0 because nothing is left to continue from.
    apply_outcome(*f.state, 1, StopReason::Cancel, failed("killed"), "");
    EXPECT_EQ(f.job().state, JobState::Cancelled);
    EXPECT_EQ(f.job().done, 0u);
    EXPECT_FALSE(fs::exists(f.dir / ".f1.vantoro-part"));
    EXPECT_FALSE(fs::exists(f.dir / ".f1.vantoro-part.resume"));
    EXPECT_FALSE(fs::exists(f.dir / ".f1.vantoro-part.seed"));
    EXPECT_TRUE(fs::exists(f.dir / "other.txt"));

    // A set: hold folder, part entries anywhere below, then the emptied target.
    for (bool unrelated : {false, true}) {
        const fs::path t = f.dir / (unrelated ? "set2" : "set1");
        // The hold folder has a subfolder, so removing it has to be recursive.
        fs::create_directories(t / ".vantoro-held" / "x");
        fs::create_directories(t / ".vantoro-part");
        put_file(t / ".vantoro-part.resume", "r");
        fs::create_directories(t / "sub");
        put_file(t / "sub" / ".a.vantoro-part", "p");
        put_file(t / "sub" / ".a.vantoro-part.resume", "r");
        // In the second round a file of the user's lies in the target and has to survive the
        // cleanup.
        if (unrelated) put_file(t / "keep.txt", "k");
        Job set = make_job(2, JobState::Running);
        set.local = f.dir;
        set.ticket.set = true;
        set.ticket.file_name = t.filename();
        // A clash to begin with, so that the check below can tell that the cancel dropped the open
        // question.
        set.clashes = {FileClash{}};
        {
            auto lock = f.state->lock();
            // Both rounds use id 2, so the job of the round before is taken out first and
            // `find_job(2)` can only mean the new one. The first round finds nothing to erase.
            std::erase_if(lock->jobs, [](const JobRef& j) { return j->id == 2; });
            lock->jobs.emplace_back(set);
        }
        apply_outcome(*f.state, 2, StopReason::Cancel, std::nullopt, "");
        EXPECT_TRUE(f.job(2).clashes.empty());
        EXPECT_FALSE(fs::exists(t / ".vantoro-held"));
        EXPECT_FALSE(fs::exists(t / ".vantoro-part"));
        EXPECT_FALSE(fs::exists(t / "sub" / ".a.vantoro-part"));
        EXPECT_FALSE(fs::exists(t / "sub" / ".a.vantoro-part.resume"));
        // Emptied folders below the target stay, so the target stays too.
        EXPECT_TRUE(fs::exists(t / "sub"));
        EXPECT_EQ(fs::exists(t / "keep.txt"), unrelated);
    }
    // The target holds nothing but partial data. Once that is gone the folder is empty and is
    // removed too, unlike the sets above, which `sub` keeps in place.
    const fs::path bare = f.dir / "set3";
    fs::create_directories(bare / ".vantoro-part");
    Job set = make_job(3, JobState::Running);
    set.local = f.dir;
    set.ticket.set = true;
    set.ticket.file_name = "set3";
    f.add(set);
    apply_outcome(*f.state, 3, StopReason::Cancel, std::nullopt, "");
    EXPECT_FALSE(fs::exists(bare));

    // An upload touches nothing on disk.
    put_file(f.dir / ".f4.vantoro-part", "p");
    // The file above has the name that job 4's partial download would use, so only the direction
    // protects it. Progress is still reset to 0.
    Job up = make_job(4, JobState::Running);
    up.ticket.direction = "upload";
    up.local = f.dir;
    up.done = 9;
    f.add(up);
    apply_outcome(*f.state, 4, StopReason::Cancel, std::nullopt, "");
    EXPECT_EQ(f.job(4).done, 0u);
    EXPECT_TRUE(fs::exists(f.dir / ".f4.vantoro-part"));
}

}  // namespace
}  // namespace vantoro::desktop
