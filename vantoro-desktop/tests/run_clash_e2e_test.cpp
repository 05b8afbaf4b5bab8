// Folder sends that meet files already on the server, run end to end: the
// real program as the worker, the test server's upload folder as the far
// end, the user's answer given as the page's clash command gives it.

#include <gtest/gtest.h>

#include "clash_fixture.hpp"
#include "vantoro/desktop/records/offer.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Upper bound for a single wait, not for a whole test: each call of wait passes it afresh.
constexpr auto kClashDeadline = 120s;

// Sends a folder to the clash server: start builds the offer by hand and makes a job of it, and
// the wait methods poll that job by its id. UDP is set here for every test that uses the fixture.
struct FolderSend : ClashServer {
    uint64_t next_offer = 900;

    FolderSend() {
        // A missing state is passed over here, so the test body still gets to its own ASSERT on
        // the server.
        if (state) state->lock()->settings.transport = Transport::Udp;
    }

    // Returns the id of the new job. It is read from next_id before the job is made, so nothing
    // else may create a job on this state in between.
    uint64_t start(const testserver::TransferTicket& t, const fs::path& folder) {
        LinkOffer offer;
        offer.id = next_offer++;
        offer.ticket = make_ticket_view(t.ticket());
        offer.ticket_text = t.link();
        OfferItem item;
        item.path = folder;
        // The folder's own name leads the paths the job reports: for mine/photos, the file p0.jpg
        // shows up as photos/p0.jpg. A path ending in a slash would give an empty name here.
        item.name = folder.filename().string();
        item.folder = true;
        offer.items = {item};
        uint64_t id;
        {
            auto lock = state->lock();
            lock->offers.push_back(offer);
            id = lock->next_id;
        }
        auto made = create_job_from_offer(state, offer);
        EXPECT_TRUE(made) << made.error();
        return id;
    }
    bool wait(uint64_t id, const std::function<bool(const Job&)>& ready) {
        return test_time::eventually([&] { return ready(job(id)); }, kClashDeadline);
    }
    // Both conditions are needed: a job can have left its active states while its worker control
    // is still attached.
    bool wait_settled(uint64_t id) {
        return wait(id, [](const Job& j) { return !is_active(j.state) && !j.worker_control; });
    }
};

// Paths come back relative to p and sorted, so the lists of two trees compare with == whatever
// order the file system lists them in.
Names files_below(const fs::path& p) {
    Names out;
    engine::list_folder_recursive(p, "", out);
    engine::sort_names(out);
    return out;
}

// Names are compared first, so each checksum is taken of a file that exists on both sides. A
// failed ASSERT leaves just this helper; the calling test goes on.
void expect_same_tree(const fs::path& mine, const fs::path& theirs) {
    const Names names = files_below(mine);
    ASSERT_EQ(names, files_below(theirs));
    for (const auto& n : names) EXPECT_EQ(ts::b3sum(mine / n), ts::b3sum(theirs / n)) << n;
}

TEST(ClashEndToEnd, FolderWithFilesAlreadyThereComparesAsksAndSendsTheRest) {
    FolderSend s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    const fs::path mine = s.dir / "mine" / "photos";
    const fs::path theirs = s.dir / "up" / "area" / "photos";
    fs::create_directories(mine / "trip");
    fs::create_directories(theirs / "trip");
    for (int i = 0; i < 50; ++i) {
        const std::string name =
            (i % 2 ? "trip/" : "") + std::string("p") + std::to_string(i) + ".jpg";
        // Sizes grow by 997 bytes a file and the seeds run from 70 to 119: i = 3 gives trip/p3.jpg
        // with 1000 + 2991 = 3991 bytes from seed 73.
        ts::write_file(mine / name, ts::random_bytes(1000 + static_cast<size_t>(i) * 997, 70 + i));
    }
    // Two copies the same, three that differ in content but not in size.
    for (const char* same : {"p0.jpg", "trip/p1.jpg"}) fs::copy_file(mine / same, theirs / same);
    const Names differ = {"p2.jpg", "trip/p3.jpg", "p4.jpg"};
    // Seed 7 lies outside the 70 to 119 used above, so the server's bytes differ while the size is
    // the same, and comparing sizes would not find the clash.
    for (const auto& d : differ)
        ts::write_file(theirs / d, ts::random_bytes(fs::file_size(mine / d), 7));

    const auto t = s.upload_to(s.dir / "up" / "area");
    const uint64_t id = s.start(t, mine);
    ASSERT_TRUE(s.wait(id, [](const Job& j) { return j.state == JobState::Paused; }))
        << s.job(id).message.value_or("") << s.job(id).details.value_or("");
    Job j = s.job(id);
    EXPECT_EQ(j.message,
              "Everything else is on the server. It already has different files with 3 "
              "of these names. Replace them, or keep the server's?");
    // The lists are sorted before they are compared, so the test does not depend on the order in
    // which the job found the files.
    Names same = j.same;
    engine::sort_names(same);
    EXPECT_EQ(same, (Names{"photos/p0.jpg", "photos/trip/p1.jpg"}));
    Names asked;
    for (const auto& c : j.clashes) asked.push_back(c.path);
    engine::sort_names(asked);
    EXPECT_EQ(asked, (Names{"photos/p2.jpg", "photos/p4.jpg", "photos/trip/p3.jpg"}));
    EXPECT_TRUE(s.reported(t, "deferred 0"));
    // The first part went: everything but the five names.
    EXPECT_EQ(files_below(theirs).size(), 50u);
    // The 50 files are the 45 new ones plus the five that were there before. The three in question
    // must still hold the server's bytes, since nobody has answered yet.
    for (const auto& d : differ) EXPECT_NE(ts::b3sum(mine / d), ts::b3sum(theirs / d));

    // Replace all three.
    {
        // The answer moves each clashing path to replace. The clearing comes last because the loop
        // reads clashes; a path left there would still be an open question.
        auto lock = s.state->lock();
        Job& k = lock->find_job(id)->edit();
        for (const auto& c : k.clashes) k.replace.push_back(c.path);
        k.clashes.clear();
    }
    ASSERT_TRUE(start_or_queue_job(*s.state, id, false));
    ASSERT_TRUE(s.wait_settled(id));
    j = s.job(id);
    EXPECT_EQ(j.state, JobState::Done) << j.message.value_or("") << j.details.value_or("");
    EXPECT_TRUE(j.later.empty());
    EXPECT_EQ(j.done, j.ticket.size);
    expect_same_tree(mine, theirs);
    // One request has to carry all three answers, with the paths as the job names them, starting
    // at photos/.
    const auto replaced = s.api->bodies(t.secret_text, "replace");
    ASSERT_EQ(replaced.size(), 1u);
    for (const auto& d : differ) EXPECT_NE(replaced[0].find("photos/" + d), std::string::npos);
}

// Files that reached the server after the question are not overwritten:
// the server keeps its own and says where it saved the new ones.
TEST(ClashEndToEnd, FilesSavedUnderAnotherNameAreNamedInTheMessage) {
    FolderSend s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Ask);
    struct Case {
        Names late;
        std::string message;
    };
    const Case cases[] = {
        {{"a.txt"},
         "A different photos/a.txt reached the server first, so yours was saved as photos/a "
         "(1).txt."},
        {{"a.txt", "b.txt", "c.txt"},
         "Different files with 3 of these names reached the server first, so yours were saved as "
         "photos/a (1).txt, photos/b (1).txt, photos/c (1).txt."},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a root of its own, so the renamed copies of the first do not count as
        // clashes in the second.
        const fs::path root = s.dir / ("case-" + std::to_string(++n));
        const fs::path mine = root / "mine" / "photos";
        const fs::path theirs = root / "up" / "area" / "photos";
        fs::create_directories(mine);
        fs::create_directories(theirs);
        for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"})
            put_file(mine / f, std::string("mine ") + f);
        testserver::ClashScript script;
        // The late files are on the server's disk from the start. Listing them as hidden lets them
        // stand for files that arrive after the check for clashes.
        for (const auto& late : c.late) {
            put_file(theirs / late, "theirs");
            script.hidden.insert("photos/" + late);
        }
        s.api->set_clash_script(script);
        s.api->set_placed(2, {});
        const auto t = s.upload_to(root / "up" / "area", true);
        const uint64_t id = s.start(t, mine);
        // Waits for the sentence itself and not for the end of the run, as the names it contains
        // come from the server's answers to the placed requests counted below.
        ASSERT_TRUE(s.wait(id, [&](const Job& j) { return j.message == c.message; }))
            << s.job(id).message.value_or("") << s.job(id).details.value_or("");
        EXPECT_EQ(s.job(id).state, JobState::Done);
        for (const auto& late : c.late) {
            EXPECT_EQ(file_text(theirs / late), "theirs");
            // Cuts the four characters of ".txt": a.txt becomes a, and the copy is looked for as
            // "a (1).txt" with the text "mine a.txt".
            const std::string stem = late.substr(0, late.size() - 4);
            EXPECT_EQ(file_text(theirs / (stem + " (1).txt")), "mine " + late);
        }
        EXPECT_EQ(s.api->bodies(t.secret_text, "placed").size(), 3u);
    }
}

}  // namespace
}  // namespace vantoro::desktop::testing
