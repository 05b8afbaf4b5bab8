// The checks before a folder send against the test server's upload folder:
// which names it already holds, what the setting `ifExists` makes of them,
// the questions, the put-off names and the send's second part.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "clash_fixture.hpp"
#include "vantoro/desktop/run/clash_sorting.hpp"
#include "vantoro/desktop/run/folder_check.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;  // name below "photos", content

// Stands in a tree's content column for a directory: put_tree compares the content with it and
// then makes a folder of that name instead of a file.
constexpr const char* kFolder = "<folder>";

// Jobs and the server name a file from the chosen folder down, so "a" becomes "photos/a" here. An
// empty list stays empty, and the order is kept because the tests compare whole lists.
Names photos(const Names& names) {
    Names out;
    for (const auto& n : names) out.push_back("photos/" + n);
    return out;
}

// Used for both sides, the local folder and the server's upload folder.
void put_tree(const fs::path& top, const Files& files) {
    // Made even when there are no files, so a case without server files still has an empty photos
    // folder on the server.
    fs::create_directories(top);
    for (const auto& [name, content] : files) {
        if (content == kFolder)
            fs::create_directories(top / name);
        else
            put_file(top / name, content);
    }
}

// One row of the table below. The defaults describe a send that simply goes on: still running, no
// message, empty lists and no replace request. A row therefore names just what differs from that.
struct FolderCase {
    const char* name;
    IfExists mode;
    // Written below the case's own mine/photos, the folder that is sent.
    Files local;
    Files server = {};
    // Given to running_send to bring the job into the state the case starts from, such as a first
    // part already done or names already decided.
    std::function<void(Job&)> before = {};
    // From a name to the word the server gives in place of its checksum, for example photos/a to
    // notStored.
    std::map<std::string, std::string> unavailable = {};
    // Raw JSON entries added to the server's clash answer, for answers that the files on its disk
    // would not produce.
    std::vector<std::string> extra = {};
    // Expected: the skip list (none: no worker starts).
    std::optional<Names> skip;
    // Goes together with skip: a row with a skip list expects the job still running, and a row
    // without one expects it done, paused or failed.
    JobState state = JobState::Running;
    std::string message = "";
    // Compared as whole lists, order included. A put-off name appears in later and in skip, since
    // the first part must leave it out.
    Names same = {}, keep = {}, not_allowed = {}, later = {};
    // The number of questions recorded in the job. It stays 0 when names were put off without
    // being compared yet, even though they are on the server.
    size_t clashes = 0;
    // Compared just for rows that end in Done; nullopt there means the job ended with no statement
    // on whether the copies match.
    std::optional<bool> verified = std::nullopt;
    // The word "skipped" stands here without its bytes, because the size is known only once the
    // send exists; the loop adds it.
    std::string report = "";  // a state word the server must hear, with its bytes
    // Left empty, the phase is not compared.
    std::string phase = "";
    // Compared for every row, so the default also proves that no replacement was asked for.
    size_t replace_requests = 0;
};

// Runs the check once per row against one shared server. Rows stay apart because each has its own
// folders, clash script and ticket, and both reports and requests are looked up by ticket.
TEST(FolderCheck, AnswersOfTheServerPerSetting) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    const Files abc = {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}};
    // The same lengths as in abc, 5, 5 and 7 bytes, so sizes cannot tell the files apart and the
    // checksums have to.
    const Files abc_changed = {{"a", "ALPHA"}, {"b", "BRAVO"}, {"c", "CHARLIE"}};
    // Used where part of the send is free to go. With a and b on the server, c, d and e can be
    // sent first while the two wait; with abc entirely on the server nothing is free, so the
    // question comes at once.
    const Files five = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
    // Says "different files" because the comparison proved it. In Ask mode nothing is compared,
    // and the text speaks just of "files".
    const std::string sure_of_three =
        "The server already has different files with 3 of these names. "
        "Replace them, or keep the server's?";
    // The outcome turns on whether any name is left to send. If none is, the job ends or asks and
    // skip is nullopt; if some are, the undecided names go into skip and later and the rest goes
    // out. In the last row the server's answer has three entries for three local files, yet c is
    // still free, so distinct names must be counted and not entries.
    const FolderCase cases[] = {
        {.name = "all identical",
         .mode = IfExists::Compare,
         .local = abc,
         .server = abc,
         .skip = std::nullopt,
         .state = JobState::Done,
         .same = photos({"a", "b", "c"}),
         .verified = true,
         .report = "skipped"},
        {.name = "ask never finds them identical",
         .mode = IfExists::Ask,
         .local = {{"a", "alpha"}, {"b", "bravo"}},
         .server = {{"a", "alpha"}, {"b", "bravo"}},
         .skip = std::nullopt,
         .state = JobState::Paused,
         .message = "The server already has files with 2 of these names. Replace them, or keep the "
                    "server's?",
         .clashes = 2,
         .report = "waiting 0"},
        {.name = "no stored checksum",
         .mode = IfExists::Compare,
         .local = {{"a", "alpha"}},
         .server = {{"a", "alpha"}},
         .unavailable = {{"photos/a", "notStored"}},
         .skip = std::nullopt,
         .state = JobState::Paused,
         .message =
             "The server does not have the needed checksums and is not set to create them, so "
             "Vantoro cannot tell whether this file is identical. Send yours and replace, or "
             "keep the server's?",
         .clashes = 1},
        {.name = "three differ",
         .mode = IfExists::Compare,
         .local = abc,
         .server = abc_changed,
         .skip = std::nullopt,
         .state = JobState::Paused,
         .message = sure_of_three,
         .clashes = 3},
        {.name = "a folder where a file goes",
         .mode = IfExists::Compare,
         .local = {{"a", "alpha"}, {"b", "bravo"}},
         .server = {{"a", kFolder}},
         .skip = std::nullopt,
         .state = JobState::Failed,
         .message = "The server has a folder named photos/a where one of your files would go. "
                    "Rename yours, then choose Retry."},
        {.name = "a batch refused, one name refused alone",
         .mode = IfExists::Replace,
         .local = {{"a", "alpha"}, {"r", "romeo"}, {"c", "charlie"}, {"d", "delta"}},
         .server = {{"a", "ALPHA"}, {"r", "ROMEO"}, {"c", "CHARLIE"}},
         .before = [](Job& j) { j.not_allowed = {"photos/r"}; },
         .skip = photos({"r"}),
         .keep = photos({"r"}),
         .not_allowed = photos({"r"}),
         .replace_requests = 4},
        {.name = "undecided names wait (ask)",
         .mode = IfExists::Ask,
         .local = five,
         .server = {{"a", "x"}, {"b", "y"}},
         .skip = photos({"a", "b"}),
         .later = photos({"a", "b"}),
         .clashes = 2,
         .report = "deferred 0"},
        {.name = "undecided names wait (compare)",
         .mode = IfExists::Compare,
         .local = five,
         .server = {{"a", "x"}, {"b", "2"}},
         .skip = photos({"a", "b"}),
         .later = photos({"a", "b"}),
         .report = "deferred 0"},
        {.name = "second part, every name kept",
         .mode = IfExists::Ask,
         .local = five,
         .before =
             [](Job& j) {
                 // Marks the second part, in which just the names in later can still be sent. The
                 // names c, d and e count as sent.
                 j.first_done = true;
                 j.later = photos({"a", "b"});
                 // Keeps every put-off name, so nothing is left to send and the job ends without a
                 // worker.
                 j.keep = photos({"a", "b"});
             },
         .skip = std::nullopt,
         .state = JobState::Done,
         .keep = photos({"a", "b"}),
         .report = "kept 0"},
        {.name = "second part, one name",
         .mode = IfExists::Ask,
         .local = five,
         .before =
             [](Job& j) {
                 j.first_done = true;
                 j.later = photos({"a", "b"});
                 // Of the two put-off names only a is to be replaced. So b is skipped along with
                 // c, d and e, which belonged to the first part, and one file remains.
                 j.replace = photos({"a"});
             },
         .skip = photos({"b", "c", "d", "e"}),
         .later = photos({"a", "b"}),
         .phase = "Replacing 1 file",
         .replace_requests = 1},
        {.name = "second part, four names",
         .mode = IfExists::Ask,
         .local = five,
         .before =
             [](Job& j) {
                 j.first_done = true;
                 j.later = photos({"a", "b", "c", "d"});
                 // Four names to replace fit into a single request, and e is skipped as part of
                 // the first part.
                 j.replace = photos({"a", "b", "c", "d"});
             },
         .skip = photos({"e"}),
         .later = photos({"a", "b", "c", "d"}),
         .phase = "Replacing 4 files",
         .replace_requests = 1},
        // Nothing proves a kept copy equal to the one chosen.
        {.name = "kept names end it unverified",
         .mode = IfExists::Compare,
         .local = {{"a", "alpha"}, {"b", "bravo"}},
         .server = {{"a", "alpha"}, {"b", "BRAVO"}},
         .before = [](Job& j) { j.keep = photos({"b"}); },
         .skip = std::nullopt,
         .state = JobState::Done,
         .same = photos({"a"}),
         .keep = photos({"b"}),
         .verified = std::nullopt,
         .report = "skipped"},
        // A name the server lists twice stands in for no other file.
        {.name = "a name listed twice",
         .mode = IfExists::Compare,
         .local = abc,
         .server = {{"a", "alpha"}, {"b", "bravo"}},
         .extra = {R"({"path":"photos/a","bytes":5})"},
         .skip = photos({"a", "b"}),
         .later = photos({"a", "b"}),
         .report = "deferred 0"},
    };
    // Holds for all rows, but only the one with a file r meets it.
    s.api->refuse_replacement("photos/r");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered folder for each row, so files of an earlier row cannot show up as clashes in
        // a later one.
        const fs::path root = s.dir / ("case-" + std::to_string(++n));
        put_tree(root / "mine" / "photos", c.local);
        // The ticket below points at area, and the sent folder lands in it under its own name.
        // That is why the server's copies must lie in area/photos to clash.
        put_tree(root / "up" / "area" / "photos", c.server);
        s.mode(c.mode);
        // Built anew for each row, so checksums withheld or entries added for one row do not reach
        // the next.
        testserver::ClashScript script;
        script.unavailable = c.unavailable;
        script.extra = c.extra;
        s.api->set_clash_script(script);
        // A fresh ticket gives each row its own reports and request bodies, so the counts below
        // begin at zero.
        const auto t = s.upload_to(root / "up" / "area");
        const uint64_t id = s.running_send(t, {root / "mine" / "photos"}, c.before);
        // Read before the check, which can plan the job again without the skipped names.
        const uint64_t size = s.job(id).ticket.size;

        // Runs the check on this thread, so the job can be looked at as soon as it returns.
        // nullopt means that no worker is to start; a list names the files the worker leaves out.
        const auto skip = check_folder_on_server(*s.state, id, t.link());
        EXPECT_EQ(skip, c.skip);
        const Job j = s.job(id);
        EXPECT_EQ(j.state, c.state);
        // A missing message and an empty one count as the same.
        EXPECT_EQ(j.message.value_or(""), c.message);
        EXPECT_EQ(j.same, c.same);
        EXPECT_EQ(j.keep, c.keep);
        EXPECT_EQ(j.not_allowed, c.not_allowed);
        EXPECT_EQ(j.later, c.later);
        EXPECT_EQ(j.clashes.size(), c.clashes);
        if (c.state == JobState::Done) {
            EXPECT_EQ(j.verified, c.verified);
            // The progress stands at the full size although no file was sent, since the server
            // already holds them.
            EXPECT_EQ(j.done, j.ticket.size);
            // A job that has ended must not hold on to a worker's control.
            EXPECT_FALSE(j.worker_control);
        }
        if (!c.phase.empty()) {
            EXPECT_EQ(j.phase, c.phase);
        }
        if (c.state == JobState::Paused) {
            // A job waiting for an answer has no worker either; the answer starts a new one.
            EXPECT_FALSE(j.worker_control);
        }
        // For three files of 5, 5 and 7 bytes that are all identical, the server must hear the
        // whole size of the send, not 0.
        const std::string report =
            c.report == "skipped" ? "skipped " + std::to_string(size) : c.report;
        if (!report.empty()) {
            EXPECT_TRUE(s.reported(t, report)) << ::testing::PrintToString(s.reports(t));
        }
        // What the worker will send is planned without the skipped names.
        if (skip && !skip->empty()) {
            // With five local files and a and b skipped, the plan holds three.
            EXPECT_EQ(j.file_count, c.local.size() - skip->size());
        }
        // A refused batch is asked again name by name.
        EXPECT_EQ(s.api->bodies(t.secret_text, "replace").size(), c.replace_requests);
    }
}

// A clash entry for a name that was never asked about, here one that leads
// through a link inside the chosen folder to a file outside it, is never
// looked at: no list holds it and it is never hashed.
TEST(FolderCheck, NamesTheSendDidNotAskAboutAreIgnored) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    // The one file that is asked about is identical on both sides, so the job can end as done
    // unless the extra entry disturbs it.
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}});
    put_tree(s.dir / "outside", {{"secret.txt", "the secret"}});
    fs::create_directory_symlink(s.dir / "outside", s.dir / "mine" / "photos" / "away");
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "alpha"}});
    testserver::ClashScript script;
    // Carries the true size, 10 bytes, and the true checksum of the outside file. If the entry
    // were looked at, it would pass as identical and show up in same.
    script.extra = {R"({"path":"photos/away/secret.txt","bytes":10,"checksum":")" +
                    ts::b3sum(s.dir / "outside" / "secret.txt") + R"("})"};
    s.api->set_clash_script(script);
    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"});

    EXPECT_EQ(check_folder_on_server(*s.state, id, t.link()), std::nullopt);
    const Job j = s.job(id);
    EXPECT_EQ(j.state, JobState::Done);
    EXPECT_EQ(j.same, photos({"a"}));
    EXPECT_EQ(j.verified, true);
    // The checksum store is asked with a file's stamp, so the lookups below need the real one to
    // find an entry if there were any.
    const auto secret = *engine::file_stamp(s.dir / "outside" / "secret.txt");
    EXPECT_FALSE(
        cached_checksum(s.state->store, s.dir / "mine" / "photos" / "away" / "secret.txt", secret));
    // Looked up under its real path as well as through the link, as an entry could have been
    // stored under either.
    EXPECT_FALSE(cached_checksum(s.state->store, s.dir / "outside" / "secret.txt", secret));
    // The stored file must not name it either, whatever the lookups in memory say.
    EXPECT_EQ(file_text(s.dir / "settings" / "checksums.json").find("secret"), std::string::npos);
}

TEST(FolderCheck, WaitsWhileTheSameNameIsStillArriving) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    // Asks without comparing, so once the wait is over each round ends in a question and a paused
    // job.
    s.mode(IfExists::Ask);
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}});
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "ALPHA"}});
    const auto t = s.upload_to(s.dir / "up" / "area");

    // A total of 10 allows a percentage; a total of 0 means the size is unknown, and the phase
    // then has to do without one.
    for (const uint64_t total : {10, 0}) {
        SCOPED_TRACE(total);
        testserver::ClashScript script;
        // Two answers say the name is still arriving. They start at 5 of 10 and move on by one,
        // which gives the 50% and 60% expected below.
        script.arriving = 2;
        script.arriving_done = 5;
        script.arriving_total = total;
        s.api->set_clash_script(script);
        const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"});
        EXPECT_EQ(check_folder_on_server(*s.state, id, t.link()), std::nullopt);
        EXPECT_EQ(s.job(id).state, JobState::Paused);
        if (total == 10) {
            EXPECT_TRUE(s.saw_phase("Waiting for the same file from another upload: 50%"));
            EXPECT_TRUE(s.saw_phase("Waiting for the same file from another upload: 60%"));
        } else {
            EXPECT_TRUE(s.saw_phase("Waiting for the same file from another upload"));
        }
    }

    // A pause ends the wait, however long the other upload takes.
    testserver::ClashScript forever;
    // Far more answers than the test could use up, so the pause alone can end this wait.
    forever.arriving = 1'000'000;
    s.api->set_clash_script(forever);
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"});
    // The check blocks this thread, so the pause has to come from another. It is held back until
    // the phase shows the wait, or it could arrive before the wait has begun.
    std::thread pauser([&] {
        ASSERT_TRUE(test_time::eventually(
            [&] { return s.job(id).phase.starts_with("Waiting for the same file"); },
            std::chrono::seconds(30)));
        pause_job(*s.state, id);
    });
    // A wait broken off by a pause gives an empty list, not the nullopt of the rounds above, which
    // ended in a question.
    EXPECT_EQ(check_folder_on_server(*s.state, id, t.link()), Names{});
    // The thread uses s and id by reference, so it must end before they go.
    pauser.join();
}

TEST(FolderCheck, ServerStillComputingShowsItsProgress) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}, {"b", "bravo"}});
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "alpha"}, {"b", "bravo"}});
    testserver::ClashScript script;
    // Two answers in which the server is still working out its checksums, each with its progress.
    // The third can be compared, and as both files are identical the job ends.
    script.checking = 2;
    s.api->set_clash_script(script);
    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"});
    EXPECT_EQ(check_folder_on_server(*s.state, id, t.link()), std::nullopt);
    EXPECT_EQ(s.job(id).state, JobState::Done);
    EXPECT_TRUE(s.saw_phase("Reading the server's copies to compare: 20%"));
    EXPECT_TRUE(s.saw_phase("Reading the server's copies to compare: 40%"));
}

// The comparison beside the first part: identical names become "same",
// names gone from the server are sent, the rest is asked about once the
// first part is done.
TEST(FolderCheck, BackgroundComparisonSortsThePutOffNames) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    put_tree(s.dir / "mine" / "photos",
             {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}});
    // The server lacks b, although b is among the put-off names below: it stands for a name that
    // was there at first and has gone since.
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "alpha"}, {"c", "CHARLIE"}});
    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"}, [](Job& j) {
        // The name d is not put off, so it counts as sent with the first part.
        j.later = photos({"a", "b", "c"});
        j.comparing = true;
        j.first_done = true;
        j.worker_control.reset();  // the first part's worker has ended
    });
    // Called directly and not in the background, so its whole result is there when it returns.
    check_send_clashes(*s.state, id);
    const Job j = s.job(id);
    EXPECT_FALSE(j.comparing);
    EXPECT_EQ(j.same, photos({"a"}));
    // Identical names leave this list. The name b stays although it is already decided, because
    // later holds everything the second part has to deal with.
    EXPECT_EQ(j.later, photos({"b", "c"}));
    // A name gone from the server needs no question; it is marked to be sent as if the user had
    // chosen to replace it.
    EXPECT_EQ(j.replace, photos({"b"}));
    // Stops the test here if the list is empty, since the next line reads its first entry.
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_EQ(j.clashes[0].path, "photos/c");
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_EQ(j.message,
              "Everything else is on the server. It already has a different file with "
              "this name. Replace it, or keep the server's?");
    EXPECT_TRUE(s.reported(t, "waiting 0"));
}

// Every put-off name found identical after the first part ended: nothing
// is left, and the job ends instead of waiting for a second part.
TEST(FolderCheck, BackgroundComparisonFindingAllIdenticalEndsTheJob) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}, {"b", "bravo"}});
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "alpha"}});
    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"}, [](Job& j) {
        // The name b is not put off, so a is all that keeps the job open.
        j.later = photos({"a"});
        j.comparing = true;
        j.first_done = true;
        j.verified = true;
        j.worker_control.reset();
    });
    check_send_clashes(*s.state, id);
    const Job j = s.job(id);
    EXPECT_EQ(j.state, JobState::Done);
    EXPECT_EQ(j.same, photos({"a"}));
    // The skipped file counts towards the progress too, which therefore ends at the full size.
    EXPECT_EQ(j.done, j.ticket.size);
}

// A comparison that cannot ask the server still leads to the question.
TEST(FolderCheck, FailedBackgroundComparisonAsksWithoutServerData) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}, {"b", "bravo"}, {"c", "c"}});
    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.running_send(t, {s.dir / "mine" / "photos"}, [](Job& j) {
        // Cannot be read as a ticket, so the comparison has no server to ask.
        j.ticket_text = "not a ticket";
        j.later = photos({"a", "b"});
        // Already decided, so the question must leave b out and name a alone.
        j.keep = photos({"b"});
        j.comparing = true;
        j.first_done = true;
        j.worker_control.reset();
    });
    check_send_clashes(*s.state, id);
    const Job j = s.job(id);
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_EQ(j.clashes[0].path, "photos/a");
    // Read from the local file, "alpha" with 5 bytes; this needs no server.
    EXPECT_EQ(j.clashes[0].local_bytes, 5u);
    // The server's size stays unset, not 0, because nothing is known about it.
    EXPECT_FALSE(j.clashes[0].remote_bytes);
    EXPECT_EQ(j.state, JobState::Paused);
}

// A send of photos/a and photos/b whose first part is done while photos/a,
// different on the server, is compared in the background.
uint64_t send_between_parts(ClashServer& s, testserver::TransferTicket& t) {
    s.mode(IfExists::Compare);
    put_tree(s.dir / "mine" / "photos", {{"a", "alpha"}, {"b", "bravo"}});
    put_tree(s.dir / "up" / "area" / "photos", {{"a", "ALPHA"}});
    // Handed back through t, as callers need the ticket to look up the requests made with it.
    t = s.upload_to(s.dir / "up" / "area");
    return s.running_send(t, {s.dir / "mine" / "photos"}, [](Job& j) {
        j.later = photos({"a"});
        // Only says that a comparison is running; none is started here. The caller decides when
        // check_send_clashes runs and so fixes the order of pause, restart and comparison.
        j.comparing = true;
        j.first_done = true;
        // With no worker left, nobody but the pause itself can bring the job to Paused.
        j.worker_control.reset();
    });
}

// Between the parts only the comparison runs: a pause ends the job at once
// (paused, as a cancel would end it) and the comparison gives way, leaving
// every undecided put-off name as a question.
TEST(FolderCheck, PauseDuringTheBackgroundComparisonPausesTheJob) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    testserver::TransferTicket t;
    const uint64_t id = send_between_parts(s, t);
    pause_job(*s.state, id);
    // Checked before the comparison has run, which proves that the pause does not wait for it.
    EXPECT_EQ(s.job(id).state, JobState::Paused);
    // The comparison comes in late and must leave both the paused state and the question as they
    // are.
    check_send_clashes(*s.state, id);
    const Job j = s.job(id);
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_FALSE(j.comparing);
    EXPECT_EQ(j.later, photos({"a"}));
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_EQ(j.clashes[0].path, "photos/a");
}

// The pause asks about the undecided put-off names at once, and the
// comparison it gave up on, finishing after the job ran again, leaves the
// job and its new worker alone.
TEST(FolderCheck, PauseBetweenThePartsAsksAtOnceAndOutlivesTheComparison) {
    ClashServer s;
    ASSERT_TRUE(s.server);
    testserver::TransferTicket t;
    const uint64_t id = send_between_parts(s, t);
    pause_job(*s.state, id);
    Job j = s.job(id);
    EXPECT_EQ(j.state, JobState::Paused);
    EXPECT_FALSE(j.comparing);
    // Says "a file", not "a different file", since the pause came before anything was compared.
    EXPECT_EQ(j.message,
              "Everything else is on the server. It already has a file with this "
              "name. Replace it, or keep the server's?");
    ASSERT_EQ(j.clashes.size(), 1u);
    EXPECT_EQ(j.clashes[0].local_bytes, 5u);

    // Starts the job again under the lock and keeps the new worker's control for the check below.
    // The lock goes at the end of the lambda, before the comparison needs the same state.
    const auto second_part = [&] {
        auto lock = s.state->lock();
        return run_started(lock->find_job(id)->edit());
    }();
    check_send_clashes(*s.state, id);
    j = s.job(id);
    EXPECT_EQ(j.state, JobState::Running);
    // The very same control as before: the late comparison neither cleared nor exchanged it.
    EXPECT_EQ(j.worker_control, second_part);
}

// The wait for a name still arriving from another upload lasts as long as
// that upload does, however slow: moving for an hour and a half, or standing
// still for two hours, it ends only when the name has arrived, and the
// question that follows is the usual one.
TEST(FolderCheck, TheWaitForANameStillArrivingHasNoTimeLimit) {
    struct Case {
        const char* name;
        // How many answers still report the name as arriving. Times the pause this gives 90 times
        // 1 minute, an hour and a half, and 24 times 5 minutes, two hours.
        uint64_t answers;
        // How far the other upload moves between two answers; 0 leaves it standing still.
        uint64_t step;
        std::chrono::minutes per_pause;
    };
    const Case cases[] = {
        {"moving slowly", 90, 1, std::chrono::minutes(1)},
        {"standing still", 24, 0, std::chrono::minutes(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClashServer s;
        ASSERT_TRUE(s.server);
        testserver::ClashScript slow;
        slow.arriving = c.answers;
        slow.arriving_step = c.step;
        // Far beyond what 90 steps of 1 reach, so the number of answers ends the wait and not a
        // full count.
        slow.arriving_total = 1'000'000;
        s.api->set_clash_script(slow);
        // Shared, because both functions of the pacer must see the same time: one reads it and the
        // other moves it on.
        auto fake_now = std::make_shared<receive::Clock::time_point>(receive::Clock::now());
        // Replaces the clock and the pause between two questions. The pause returns at once and
        // moves the clock by the case's minutes, so hours go by without the test waiting.
        const receive::Pacer pacer{
            [fake_now] { return *fake_now; },
            [fake_now, per = c.per_pause](receive::Millis, const std::atomic<bool>*) {
                *fake_now += per;
            }};
        testserver::TransferTicket t;
        const uint64_t id = send_between_parts(s, t);
        check_send_clashes(*s.state, id, pacer);
        const Job j = s.job(id);
        EXPECT_EQ(j.state, JobState::Paused);
        ASSERT_EQ(j.clashes.size(), 1u);
        EXPECT_EQ(j.message,
                  "Everything else is on the server. It already has a different file with this "
                  "name. Replace it, or keep the server's?");
        // Every answer that still had the name arriving was asked again.
        EXPECT_GT(s.api->bodies(t.secret_text, "clashes").size(), c.answers);
    }
}

TEST(FolderCheck, HelperTexts) {
    // One file and several files have wordings of their own, so both are checked.
    EXPECT_EQ(replaced_files_note(1),
              "The file it replaces went as its own transfer, so only what changed was sent.");
    EXPECT_EQ(
        replaced_files_note(3),
        "The 3 files it replaces went as their own transfers, so only what changed was sent.");
    Job j;
    // The name x stands here twice, and both entries must go.
    j.replace = {"x", "y", "x"};
    j.later = {"x"};
    j.keep = {"x"};
    // Takes x out of the names to replace and to send later, and records it as kept and not
    // allowed. It was in keep already and must not be added a second time.
    drop_decided_names(j, {"x"});
    EXPECT_EQ(j.replace, Names{"y"});
    EXPECT_TRUE(j.later.empty());
    EXPECT_EQ(j.keep, Names{"x"});
    EXPECT_EQ(j.not_allowed, Names{"x"});
}

TEST(FolderCheck, SortingLeavesOutWhatIsNotChosen) {
    ts::ScratchDir dir;
    put_tree(dir / "photos", {{"a", "alpha"}, {"old", "before 1970"}});
    const fs::path old = dir / "photos" / "old";
    // Leaves the access time alone and sets the change time to one day before 1970, a negative
    // number of seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    std::vector<receive::Clash> clashes(4);
    // Its top folder is not among the chosen ones, so this entry is passed over.
    clashes[0].path = "elsewhere/a";
    clashes[1].path = "photos/sub";
    clashes[1].folder = true;
    clashes[2].path = "photos/other";
    // A second folder, to show that the first one found is the one reported.
    clashes[2].folder = true;
    clashes[3].path = "photos/old";
    // The same size as the local text "before 1970", so size alone does not settle it and the file
    // must be hashed.
    clashes[3].bytes = 11;
    // Differs from the 11 that the hash function below returns, which makes this a real difference
    // and gives a record.
    clashes[3].checksum = "00";
    // Counts the files read for a checksum, which is costly for large ones.
    int hashed = 0;
    const SortedClashes sorted =
        sort_server_clashes({dir / "photos"}, clashes, {}, {}, [&](const fs::path&) {
            ++hashed;
            return std::optional<std::string>("11");
        });
    EXPECT_EQ(sorted.folder, "photos/sub");
    EXPECT_TRUE(sorted.same.empty());
    ASSERT_EQ(sorted.records.size(), 1u);
    EXPECT_EQ(sorted.records[0].path, "photos/old");
    EXPECT_EQ(sorted.records[0].local_bytes, 11u);
    // A time before 1970 is left unset, not passed on as a negative or wrapped number.
    EXPECT_FALSE(sorted.records[0].local_modified);
    // Only photos/old was hashed; the entry from elsewhere and the two folders cost no reading.
    EXPECT_EQ(hashed, 1);
}

}  // namespace
}  // namespace vantoro::desktop::testing
