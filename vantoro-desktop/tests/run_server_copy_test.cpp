// A one-file download into a file that is already there: the offer card
// compares it with the server's copy on the test server before any job.

#include <gtest/gtest.h>

#include <thread>

#include "clash_fixture.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/desktop/run/server_copy.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets up one-file download offers against the running test server. Each offer gets a fresh id and
// file name, so several offers in one test do not meet each other's files or cached checksums.
struct OfferCopy : ClashServer {
    uint64_t next_offer = 500;
    int files = 0;

    // A download of a served file (`served` bytes; none: the server has no
    // such file) into a folder that holds `local` bytes under its name.
    struct Offered {
        testserver::TransferTicket ticket;
        uint64_t id;
        fs::path target;
    };
    // Writes both files, issues a ticket for the served one and adds the offer to the state. With
    // `admitted` false the ticket API is not told of the ticket, so a request about it fails while
    // the ticket's size remains. `local` on the offer is the folder; the returned target is the
    // file within it.
    Offered offer(std::optional<std::string> served, const std::string& local,
                  bool admitted = true) {
        const std::string name = "file-" + std::to_string(++files) + ".bin";
        const fs::path source = dir / "served" / name;
        fs::create_directories(source.parent_path());
        // Written even when `served` is none, since the ticket is issued on this path. The size of
        // 4 given to such an offer below is the length of "gone".
        put_file(source, served.value_or("gone"));
        testserver::TransferSpec spec;
        spec.path = source;
        spec.name = name;
        auto t = server->issue(spec);
        // Without `served` the ticket API looks for the file in vain.
        if (admitted) api->admit({t.secret_text, false, served ? source : dir / "nothing-here"});
        const fs::path folder = dir / "down";
        fs::create_directories(folder);
        put_file(folder / name, local);
        LinkOffer o;
        o.id = next_offer++;
        o.ticket = make_ticket_view(t.ticket());
        o.ticket.size = served ? served->size() : 4;
        o.ticket_text = t.link();
        o.local = folder;
        o.existing = "file";
        state->lock()->offers.push_back(o);
        return {t, o.id, folder / name};
    }
    // Hands back a copy taken under the lock, so a test can look at it without holding up the
    // comparing thread; none means that the offer has left the list.
    std::optional<LinkOffer> card(uint64_t id) {
        auto lock = state->lock();
        if (LinkOffer* o = find_offer(*lock, id)) return *o;
        return std::nullopt;
    }
    // The card as Start leaves it with "compare" while the thread runs.
    void checking(const Offered& o) {
        // The clash gets no `remote_modified` here. A test that finds it set later knows that the
        // server's answer reached the card.
        auto lock = state->lock();
        LinkOffer* c = find_offer(*lock, o.id);
        FileClash clash;
        clash.path = c->ticket.file_name;
        clash.local_bytes = fs::file_size(o.target);
        clash.remote_bytes = c->ticket.size;
        c->clash = clash;
        c->compare = "checking";
    }
    // The reports of the ticket once a later one has arrived: what a check
    // that a word never came can look at.
    std::vector<std::string> settled_reports(const testserver::TransferTicket& t) {
        spawn_job_report(t.link(), "marker", 0);
        EXPECT_TRUE(reported(t, "marker 0"));
        return reports(t);
    }
};

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(OfferServerCopy, IdenticalCopyMakesADoneJobWithoutAWorker) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    const auto o = s.offer("the same bytes", "the same bytes");
    // The job made by Start takes this id, so it has to be read first; afterwards the counter may
    // have moved on.
    uint64_t job_id = s.state->lock()->next_id;
    EXPECT_EQ(start_offer(s.state, o.id), std::nullopt);
    ASSERT_TRUE(test_time::eventually(
        [&] {
            auto lock = s.state->lock();
            const JobRef* ref = lock->find_job(job_id);
            return ref && !is_active((*ref)->state);
        },
        30s));
    EXPECT_FALSE(s.card(o.id));
    auto lock = s.state->lock();
    const JobRef* ref = lock->find_job(job_id);
    ASSERT_TRUE(ref);
    // A reference into the shared job, read under the lock. The lock is dropped before the waits
    // on the server's reports below, so `j` must not be read after that.
    const Job& j = **ref;
    EXPECT_EQ(j.state, JobState::Done);
    EXPECT_EQ(j.verified, true);
    EXPECT_EQ(j.same, std::vector<std::string>{o.target.filename().string()});
    lock.unlock();
    EXPECT_TRUE(s.reported(o.ticket, "checking 0"));
    // The count is the size of the file left alone: "the same bytes" is 14 bytes long.
    EXPECT_TRUE(s.reported(o.ticket, "skipped 14"));
    EXPECT_FALSE(holds(s.settled_reports(o.ticket), "waiting 0"));
    EXPECT_TRUE(s.server->results(o.ticket).empty()) << "no worker reached the transfer port";
}

// `unavailable` is the reason the server gives in place of a checksum, `compare` the word the card
// must end with, and `hashed` tells whether the local file was read and its checksum cached.
struct Verdict {
    const char* name;
    std::optional<std::string> served;  // none: the server has no such file
    std::string local;
    std::optional<std::string> unavailable;
    bool admitted;
    std::string compare;
    bool hashed;
};

TEST(OfferServerCopy, VerdictsOnTheCard) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Compare);
    // Sizes settle what they can: 17 against 5 bytes is "different" with no file hashed. With 4
    // against 4 the checksums decide, or the card says why there is none. When the request fails,
    // the size on the ticket still counts, so 5 against 4 is "different" but 4 against 4 stays
    // "unknown".
    const Verdict cases[] = {
        {"another size", "longer than yours", "short", std::nullopt, true, "different", false},
        {"same size, other bytes", "abcd", "abce", std::nullopt, true, "different", true},
        {"comparison turned off", "abcd", "abcd", "disabled", true, "disabled", false},
        {"no stored checksum", "abcd", "abcd", "notStored", true, "not-stored", false},
        {"another reason", "abcd", "abcd", "busy", true, "unknown", false},
        {"request failed, sizes equal", "abcd", "wxyz", std::nullopt, false, "unknown", false},
        {"request failed, sizes differ", "abcde", "wxyz", std::nullopt, false, "different", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.api->set_file_checking(0, c.unavailable);
        const auto o = s.offer(c.served, c.local, c.admitted);
        s.checking(o);
        compare_with_server_copy(s.state, o.id, o.target, o.ticket.link());
        const auto card = s.card(o.id);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->compare, c.compare);
        EXPECT_FALSE(card->progress);
        EXPECT_FALSE(card->identical);
        ASSERT_TRUE(card->clash);
        EXPECT_EQ(card->clash->remote_bytes, c.served->size());
        EXPECT_EQ(card->clash->checksum_unavailable, c.unavailable);
        // The modification time comes with the server's answer, so it is missing exactly where the
        // request failed.
        EXPECT_EQ(card->clash->remote_modified.has_value(), c.admitted);
        const auto stamp = *engine::file_stamp(o.target);
        // The cache is asked with the file's present stamp. A miss shows that the comparison ended
        // without a checksum of the local file.
        EXPECT_EQ(cached_checksum(s.state->store, o.target, stamp).has_value(), c.hashed);
        if (c.admitted) {
            EXPECT_TRUE(s.reported(o.ticket, "checking 0"));
            EXPECT_TRUE(s.reported(o.ticket, "waiting 0"));
        }
    }
    s.api->set_file_checking(0);
}

TEST(OfferServerCopy, AnotherDestinationWhileCheckingLeavesTheCardAlone) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    const auto o = s.offer("abcd", "abcd");
    s.checking(o);
    s.api->set_file_checking(1'000);  // the server reads its copy for a long time
    std::thread body([&] { compare_with_server_copy(s.state, o.id, o.target, o.ticket.link()); });
    // The new destination must come in the middle of the comparison, so the test waits until the
    // card shows that the server is reading.
    ASSERT_TRUE(test_time::eventually(
        [&] {
            return s.card(o.id)->progress.value_or("").starts_with(
                "Reading the server's copy to compare: ");
        },
        30s));
    {
        auto lock = s.state->lock();
        find_offer(*lock, o.id)->local = s.dir / "elsewhere";
    }
    body.join();
    s.api->set_file_checking(0);
    const auto card = s.card(o.id);
    EXPECT_EQ(card->compare, "checking");
    // Still empty, so the server's answer was dropped and not written to a card that now means
    // another file.
    EXPECT_EQ(card->clash->remote_modified, std::nullopt);
    EXPECT_TRUE(s.reported(o.ticket, "checking 0"));
    EXPECT_FALSE(holds(s.settled_reports(o.ticket), "waiting 0"));
}

TEST(OfferServerCopy, AskFillsTheServersSideOfTheCard) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    s.mode(IfExists::Ask);
    const auto o = s.offer("server bytes", "mine");
    EXPECT_EQ(start_offer(s.state, o.id), std::nullopt);
    ASSERT_TRUE(test_time::eventually(
        [&] { return s.card(o.id)->clash->remote_modified.has_value(); }, 30s));
    const auto card = s.card(o.id);
    EXPECT_EQ(card->compare, "ask");
    EXPECT_EQ(card->clash->remote_bytes, 12u);
    EXPECT_EQ(card->clash->local_bytes, 4u);
    EXPECT_TRUE(s.reported(o.ticket, "waiting 0"));

    // The server has no such file after all: the card stays as Start made it.
    const auto gone = s.offer(std::nullopt, "mine");
    FileClash as_started;
    // No file here is named "x", so a card rebuilt from the ticket would differ from this one.
    as_started.path = "x";
    as_started.local_bytes = 4;
    as_started.remote_bytes = 4;
    {
        auto lock = s.state->lock();
        LinkOffer* c = find_offer(*lock, gone.id);
        c->clash = as_started;
        c->compare = "ask";
    }
    wait_for_server_copy(s.state, gone.id, gone.target, gone.ticket.link());
    EXPECT_EQ(s.card(gone.id)->clash, as_started);
    EXPECT_EQ(s.card(gone.id)->compare, "ask");
}

TEST(OfferServerCopy, LocalProgressOnTheCard) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    const auto o = s.offer("abcd", "abcd");
    s.checking(o);
    // Nothing of nothing counts as 100%, so an empty file needs no division by zero; 1 of 4 bytes
    // gives 25%.
    EXPECT_TRUE(offer_copy_progress_text(*s.state, o.id, o.target, 0, 0));
    EXPECT_EQ(s.card(o.id)->progress, "Reading your copy to compare: 100%");
    EXPECT_TRUE(offer_copy_progress_text(*s.state, o.id, o.target, 1, 4));
    EXPECT_EQ(s.card(o.id)->progress, "Reading your copy to compare: 25%");
    // The target differs from the card's, so the answer is false and the caller can tell that the
    // card no longer means its file.
    EXPECT_FALSE(offer_copy_progress_text(*s.state, o.id, s.dir / "other.bin", 1, 4));
}

// A job made while every slot is taken waits in the queue, and its server
// hears so.
TEST(OfferServerCopy, AJobThatWaitsForASlotIsReportedQueued) {
    OfferCopy s;
    ASSERT_TRUE(s.server);
    const auto o = s.offer("served", "mine");
    {
        auto lock = s.state->lock();
        lock->settings.start_mode = StartMode::Queue;
        lock->settings.parallel = 1;
        // Job 900 holds the one slot without a worker behind it, and its known id sets it apart
        // from the new job in the search below.
        lock->jobs.emplace_back(make_job(900, JobState::Running));
    }
    ASSERT_TRUE(create_job_from_offer(s.state, *s.card(o.id)));
    uint64_t id = 0;
    {
        auto lock = s.state->lock();
        for (const auto& job : lock->jobs)
            if (job->id != 900) id = job->id;
    }
    EXPECT_EQ(s.job(id).state, JobState::Queued);
    EXPECT_TRUE(s.reported(o.ticket, "queued 0"));
}

}  // namespace
}  // namespace vantoro::desktop::testing
