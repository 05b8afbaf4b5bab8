/*
 * Exercises an offer card from the choice of paths until its job reaches the runner. The tests
 * call the link functions on the shared state, then read back the card, the notice and the
 * published count. Choosing paths measures them and checks a portal's limits. start_offer answers
 * with a sentence, starts a background step such as a comparison or a ticket request, or hands
 * over a job at once. Background steps record their results under mu, so the tests wait for them
 * before looking.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "link_fixture.hpp"
#include "vantoro/desktop/link/link_thread_starter.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/desktop/run/server_copy.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using testserver::Script;

class OfferItems : public LinkTest {
  protected:
    // A folder send's card; a one-file card when `folder` is false.
    uint64_t card(bool folder = true) {
        auto t = local_ticket(folder ? "box" : "one.txt");
        t.v = folder ? 2 : 1;
        t.d = "upload";
        // A new value per card keeps the ticket texts distinct, so a second card in the same test
        // is made too and not taken for a link opened before.
        t.s = "s" + std::to_string(++made_cards);
        auto r = offer_from_ticket(*state, link_for(t));
        EXPECT_EQ(r.kind, TicketOffer::Kind::Made);
        return r.id;
    }
    // An id without a card gives the same empty list as a card with nothing chosen, so an empty
    // answer alone does not prove that the card exists.
    std::vector<std::string> names(uint64_t id) {
        std::vector<std::string> out;
        for (const auto& o : offers())
            if (o.id == id)
                for (const auto& i : o.items) out.push_back(i.path.string());
        return out;
    }
    int made_cards = 0;
};

TEST_F(OfferItems, ChoosingPathsKeepsOneOfEachNameAndPath) {
    fs::create_directories(folder / "d1");
    fs::create_directories(folder / "d2");
    put_file(folder / "d1/x.txt", "123");
    put_file(folder / "d2/x.txt", "4567");
    put_file(folder / "d1/y.txt", "89");
    put_file(folder / "d2/y.txt", "0");
    const uint64_t id = card();
    const std::string d1 = (folder / "d1").string(), d2 = (folder / "d2").string();

    EXPECT_EQ(add_offer_paths(*state, id, {d1 + "/x.txt"}), std::nullopt);
    // The call is not all or nothing: y.txt from d1 is added, the two clashing names are reported,
    // and the repeated x.txt and the root are passed over without a word.
    const std::string doubled =
        "Already chosen under the same name: x.txt, y.txt. Rename one, or choose the folder that "
        "holds both.";
    // The same file written another way, a root, and two names chosen before or in this call.
    EXPECT_EQ(add_offer_paths(*state, id,
                              {d1 + "//./x.txt", "/", d2 + "/x.txt", d1 + "/y.txt", d2 + "/y.txt"}),
              doubled);
    EXPECT_EQ(notice(), doubled);
    EXPECT_EQ(names(id), (std::vector<std::string>{d1 + "/x.txt", d1 + "/y.txt"}));
    // d1/x.txt has 3 bytes and d1/y.txt has 2; the refused files from d2 add nothing.
    EXPECT_EQ(offers().back().total, 5u);
    EXPECT_EQ(offers().back().file_count, 2u);

    // A walk that fails keeps what was chosen.
    const std::string missing = (folder / "missing").string();
    auto failed = add_offer_paths(*state, id, {missing});
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("Vantoro cannot read what was chosen: ")) << *failed;
    EXPECT_EQ(names(id).size(), 2u);

    // Removing a path that is not chosen still measures again and publishes.
    const size_t before = published();
    remove_offer_path(*state, id, missing);
    EXPECT_GT(published(), before);
    EXPECT_EQ(names(id).size(), 2u);
    // Paths are compared in normal form, so d1/./x.txt removes the entry kept as d1/x.txt and
    // leaves the 2 bytes of y.txt.
    remove_offer_path(*state, id, d1 + "/./x.txt");
    EXPECT_EQ(names(id), std::vector<std::string>{d1 + "/y.txt"});
    EXPECT_EQ(offers().back().total, 2u);
    clear_offer_items(*state, id);
    EXPECT_TRUE(names(id).empty());
    EXPECT_EQ(offers().back().total, 0u);

    // Refusals answer only, the notice is left alone.
    state->lock()->notice.reset();
    // A one-file card takes its path through set_offer_local, so a list is turned away even with a
    // single entry. 999 belongs to no card, which reads as a link already used.
    EXPECT_EQ(add_offer_paths(*state, card(false), {d1}), "This link is for one file.");
    EXPECT_EQ(add_offer_paths(*state, 999, {d1}), std::string(kAlreadyUsed));
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(OfferItems, AOneFileUploadWhoseLinkNamesNoFileGoesByTheChosenFile) {
    put_file(folder / "holiday.zip", "12");
    put_file(folder / "notes.txt", "3");
    // Returns a copy of the card. A fatal assertion returns void and cannot be used in a lambda
    // with a result, so a missing id records a failure and yields an empty card.
    const auto offer_of = [&](uint64_t id) {
        for (const auto& o : offers())
            if (o.id == id) return o;
        ADD_FAILURE() << "no offer " << id;
        return LinkOffer{};
    };
    // The ticket's name, then the name after choosing the two files in turn.
    const struct {
        std::string n;
        std::string before, first, second;
    } cases[] = {
        {"", "", "holiday.zip", "notes.txt"},
        {"//", "", "holiday.zip", "notes.txt"},
        {"in/report.pdf", "report.pdf", "report.pdf", "report.pdf"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("n = \"" + c.n + "\"");
        auto t = local_ticket(c.n);
        t.d = "upload";
        t.s = "nameless" + std::to_string(++n);
        const uint64_t id = offer_from_ticket(*state, link_for(t)).id;
        // A name made of nothing but slashes has no last part and counts as no name, so the card
        // borrows the chosen file's. in/report.pdf has one and keeps it whatever is chosen.
        EXPECT_EQ(offer_of(id).ticket.file_name, c.before);
        set_offer_local(*state, id, folder / "holiday.zip");
        EXPECT_EQ(offer_of(id).ticket.file_name, c.first);
        // The second choice shows that a borrowed name is replaced in turn and not mistaken for
        // one the ticket gave.
        set_offer_local(*state, id, folder / "notes.txt");
        EXPECT_EQ(offer_of(id).ticket.file_name, c.second);
        EXPECT_EQ(offer_of(id).ticket.remote_path, c.n);
    }
}

TEST_F(OfferItems, APortalSendShowsWhatBreaksItsLimitsUntilRemoved) {
    put_file(folder / "a.txt", "12345");
    put_file(folder / "b.txt", "1");
    // Putting the card into the state by hand, already at ready, tests the limits without a portal
    // or a redeem.
    LinkOffer o;
    o.id = 50;
    o.ticket.folder = true;
    o.receive.emplace();
    o.receive->stage = "ready";
    o.receive->send.max_files = 1;
    state->lock()->offers.push_back(o);
    // Two files against max_files 1 break one limit. The paths are added all the same, and the
    // problem is kept on the card, where start_offer finds it and answers with it.
    add_offer_paths(*state, 50, {folder / "a.txt", folder / "b.txt"});
    const auto problems = offers()[0].receive->problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(start_offer(state, 50), problems[0]);
    remove_offer_path(*state, 50, folder / "b.txt");
    EXPECT_TRUE(offers()[0].receive->problems.empty());
    // A path that cannot be read comes back as a problem in the list, while an id without a card
    // gives no list at all.
    const auto unreadable = offer_limit_problems(*state, 50, {folder / "missing"});
    ASSERT_TRUE(unreadable && unreadable->size() == 1);
    EXPECT_TRUE(unreadable->at(0).starts_with("Vantoro cannot read what was chosen: "))
        << unreadable->at(0);
    EXPECT_EQ(offer_limit_problems(*state, 51, {}), std::nullopt);
    // While its ticket is asked for, the choice is frozen.
    state->lock()->offers[0].receive->stage = "starting";
    EXPECT_EQ(add_offer_paths(*state, 50, {folder / "b.txt"}),
              "The server is already checking what was chosen.");
    // Clearing a frozen card changes nothing: a.txt, the one item left after the removal above,
    // stays.
    clear_offer_items(*state, 50);
    EXPECT_EQ(offers()[0].items.size(), 1u);
}

TEST_F(OfferItems, CompareProgress) {
    LinkOffer o;
    o.id = 9;
    o.local = folder;
    o.ticket.file_name = "big.iso";
    o.compare = "checking";
    state->lock()->offers.push_back(o);
    const fs::path target = folder / "big.iso";
    // 3 of 8 is 37.5 percent, cut to 37 and not rounded. The path is matched in normal form, so
    // the ./ does not matter.
    EXPECT_TRUE(report_server_copy_progress(*state, 9, folder / "./big.iso", 3, 8));
    EXPECT_EQ(offers()[0].progress, "Reading the server's copy to compare: 37%");
    const size_t before = published();
    // The text has not changed, so the caller is told to go on but no new snapshot is published;
    // frequent reports within one percent stay cheap.
    EXPECT_TRUE(report_server_copy_progress(*state, 9, target, 3, 8));
    EXPECT_EQ(published(), before);
    // 0 of 0 has no share to compute and reads as finished.
    EXPECT_TRUE(report_server_copy_progress(*state, 9, target, 0, 0));
    EXPECT_EQ(offers()[0].progress, "Reading the server's copy to compare: 100%");
    // Another file, another offer, or no comparison running: stop waiting.
    EXPECT_FALSE(set_compare_progress(*state, 9, folder / "other.iso", "x"));
    EXPECT_FALSE(set_compare_progress(*state, 8, target, "x"));
    // Once compare holds a result instead of checking, a late report is turned away.
    state->lock()->offers[0].compare = "different";
    EXPECT_FALSE(set_compare_progress(*state, 9, target, "x"));

    // A new destination clears what the comparison left.
    set_offer_local(*state, 9, folder / "elsewhere");
    EXPECT_EQ(offers()[0].compare, std::nullopt);
    EXPECT_EQ(offers()[0].progress, std::nullopt);
}

using StartOffer = LinkTest;

// The file on disk has 4 bytes and the ticket announces 1234, so the two sizes in the clash cannot
// be confused. Ask leaves the card waiting with starting false, Compare marks it as starting, and
// Replace hands over the job without a check.
TEST_F(StartOffer, AnExistingTargetIsAskedAboutComparedOrReplaced) {
    fs::create_directories(folder / "downloads");
    put_file(folder / "downloads/report.pdf", "old!");
    struct Case {
        IfExists mode;
        std::optional<std::string> compare;
        bool starting;
        bool job;
    };
    const Case cases[] = {
        {IfExists::Ask, "ask", false, false},
        {IfExists::Compare, "checking", true, false},
        {IfExists::Replace, std::nullopt, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        state->lock()->settings.if_exists = c.mode;
        auto t = download_ticket();
        t.s = "s" + std::to_string(++n);
        const uint64_t id = offer_from_ticket(*state, link_for(t)).id;
        ASSERT_EQ(offers().back().existing, "file");
        made.clear();
        checks.clear();
        EXPECT_EQ(start_offer(state, id), std::nullopt);
        EXPECT_EQ(made.size(), c.job ? 1u : 0u);
        // Replace runs no check, so waiting for one below would time out.
        if (c.job) continue;
        // The check runs on its own thread, and start_offer may return before that thread has
        // recorded what it was given.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard g(mu);
            return !checks.empty();
        }));
        const LinkOffer o = offers().back();
        EXPECT_EQ(o.compare, c.compare);
        EXPECT_EQ(o.starting, c.starting);
        ASSERT_TRUE(o.clash);
        EXPECT_EQ(o.clash->path, "report.pdf");
        EXPECT_EQ(o.clash->local_bytes, 4u);
        EXPECT_TRUE(o.clash->local_modified);
        EXPECT_EQ(o.clash->remote_bytes, 1234u);
        EXPECT_EQ(checks[0], (c.mode == IfExists::Ask ? "ask:" : "compare:") + std::to_string(id) +
                                 ":" + (folder / "downloads/report.pdf").string());
        // Start again while it compares: no second thread.
        EXPECT_EQ(start_offer(state, id), std::nullopt);
        std::lock_guard g(mu);
        EXPECT_EQ(checks.size(), 1u);
    }
}

TEST_F(StartOffer, AFileFromBefore1970HasNoTime) {
    fs::create_directories(folder / "downloads");
    const fs::path target = folder / "downloads/report.pdf";
    put_file(target, "x");
    // utimensat takes the access time first, then the modification time; both are one day before
    // the epoch. Such a file still counts as a clash, but its time is left out.
    const timespec times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    const uint64_t id = offer_from_ticket(*state, link_for(download_ticket())).id;
    EXPECT_EQ(start_offer(state, id), std::nullopt);
    ASSERT_TRUE(offers().back().clash);
    EXPECT_EQ(offers().back().clash->local_modified, std::nullopt);
}

TEST_F(StartOffer, GoneOrAPortalSendThatCannotStartYet) {
    EXPECT_EQ(start_offer(state, 77), std::string(kAlreadyUsed));
    put_file(folder / "a.txt", "1");
    LinkOffer o;
    o.id = 3;
    o.ticket.folder = true;
    o.receive.emplace();
    const auto item = OfferItem{folder / "a.txt", "a.txt", false, 1, 1};
    struct Case {
        std::string stage;
        bool items;
        std::vector<std::string> problems;
        bool token;
        std::optional<std::string> answer;
    };
    // A card that is already starting answers nothing. Rows two to four each carry a second
    // obstacle that must lose, which fixes the order: still opening comes before limit problems,
    // an empty choice before limit problems, and limit problems before a missing token.
    const Case cases[] = {
        {"starting", true, {}, true, std::nullopt},
        {"opening", true, {"p"}, true, "Still opening this link. One moment."},
        {"ready", false, {"p"}, true, "Choose files or folders to send first."},
        {"ready", true, {"first", "second"}, false, "first"},
        {"ready",
         true,
         {},
         false,
         "This send can no longer be started here. Open the link again in your browser and choose "
         "Vantoro Desktop."},
    };
    for (const auto& c : cases) {
        o.receive->stage = c.stage;
        o.items = c.items ? std::vector<OfferItem>{item} : std::vector<OfferItem>{};
        o.receive->problems = c.problems;
        o.receive->upload_token = receive::UploadToken(c.token ? "tok" : "");
        state->lock()->offers = {o};
        EXPECT_EQ(start_offer(state, 3), c.answer) << c.stage;
        // The stage must not move on a refusal: at starting, the choice would be frozen for a send
        // that is not running.
        EXPECT_EQ(offers()[0].receive->stage, c.stage);
    }
}

// --- a send to a receive portal, from its link to its job --------------------

class PortalSend : public LinkTest {
  protected:
    // A redeemed hand-off of a box with these limits, with two files chosen.
    uint64_t ready_send(testserver::DropBox box = {}) {
        open_link_text(state, handoff_link(portal_host(), portal->add_box(std::move(box))));
        // The redeem runs in the background and brings the box's limits, so the card has to be
        // ready before paths are chosen.
        EXPECT_TRUE(wait_until([&] {
            auto o = offers();
            return !o.empty() && o.back().receive->stage == "ready";
        }));
        fs::create_directories(folder / "pics");
        // One file in a folder and one beside it cover both a walk and a plain path: two files, 4
        // + 2 = 6 bytes.
        put_file(folder / "pics/a.jpg", "aaaa");
        put_file(folder / "note.txt", "nn");
        const uint64_t id = offers().back().id;
        EXPECT_EQ(add_offer_paths(*state, id, {folder / "pics", folder / "note.txt"}),
                  std::nullopt);
        return id;
    }
};

TEST_F(PortalSend, StartGetsTheUploadTicketAndHandsTheSendToTheRunner) {
    const uint64_t id = ready_send();
    EXPECT_EQ(start_offer(state, id), std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(mu);
        return !made.empty();
    }));
    const LinkOffer job = made[0];
    // The two copies of the card differ from here on: the runner's says sending while the one in
    // the list still says starting.
    EXPECT_EQ(job.receive->stage, "sending");
    EXPECT_FALSE(job.receive->upload_token.empty());
    auto ticket = engine::parse_ticket(job.ticket_text);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->d, "upload");
    EXPECT_EQ(ticket->c, 2u);
    EXPECT_EQ(ticket->b, 6u);
    for (const auto& r : server->requests())
        if (r.path == "/api/v1/receive/desktop/ticket") {
            // The token from the redeem travels as a header. The body names files relative to what
            // was chosen, with the chosen folder's own name in front, hence pics/a.jpg.
            EXPECT_EQ(r.header("x-vantoro-upload"), job.receive->upload_token.value());
            EXPECT_NE(r.body.find("\"pics/a.jpg\""), std::string::npos) << r.body;
        }
    // The runner took it: the card stays "starting" until the runner removes it.
    EXPECT_EQ(offers().back().receive->stage, "starting");
}

TEST_F(PortalSend, AFailedTicketRequestReturnsTheSendToReady) {
    const std::string host = portal_host();
    const std::string unreadable = host + " answered in a way this version does not understand";
    // Builds well-formed ticket text, so that a row fails on its host or on being a download and
    // not on parsing.
    auto ticket_for = [](std::string d, std::string h) {
        auto t = download_ticket("x", std::move(h));
        t.d = std::move(d);
        return engine::ticket_to_text(t);
    };
    // A 401 without a body gets a fixed sentence, and a 422 passes on the server's message. The
    // 200 rows cannot be used: no expiresAt, a download ticket, a ticket for a host other than the
    // portal's, and text that is no ticket.
    const AnswerCase cases[] = {
        {401, "", "This link needs to be opened again from the page you were sent."},
        {422, R"({"error":{"code":"limits","message":"Too many files."}})", "Too many files."},
        {200, R"({"ticketId":"1","ticket":")" + ticket_for("upload", "127.0.0.1") + R"("})",
         unreadable},
        {200,
         R"({"ticketId":"1","ticket":")" + ticket_for("download", "127.0.0.1") +
             R"(","expiresAt":"z"})",
         unreadable},
        {200,
         R"({"ticketId":"1","ticket":")" + ticket_for("upload", "elsewhere.example") +
             R"(","expiresAt":"z"})",
         unreadable},
        {200, R"({"ticketId":"1","ticket":"not a ticket","expiresAt":"z"})", unreadable},
    };
    for (const auto& c : cases) {
        const uint64_t id = ready_send();
        Script s;
        s.status = c.status;
        s.body = c.body;
        server->script("/api/v1/receive/desktop/ticket", s);
        // The wait below ends at the first notice it sees, so the sentence of the row before has
        // to be gone.
        state->lock()->notice.reset();
        // No sentence comes back here, because the request is made on a thread and its failure is
        // reported later through the notice.
        EXPECT_EQ(start_offer(state, id), std::nullopt);
        ASSERT_TRUE(wait_until([&] { return notice().has_value(); })) << c.body;
        EXPECT_EQ(notice(), c.notice) << c.body;
        for (const auto& o : offers())
            if (o.id == id) {
                EXPECT_EQ(o.receive->stage, "ready");
            }
        EXPECT_TRUE(made.empty());
    }
}

// The system refuses the thread of one step: the step is undone and the
// user reads why, for a hand-off, a portal send and a comparison alike.
TEST_F(PortalSend, AThreadThatCannotStartUndoesItsStep) {
    const std::string sentence =
        "Vantoro Desktop could not start this: Resource temporarily unavailable";
    // Puts the fixture's starter back when the test ends, even if an ASSERT returns early;
    // otherwise the refusing starter would stay in place after this test.
    struct Restore {
        std::shared_ptr<KeptThreads> kept;
        ~Restore() { keep_link_threads_in(kept); }
    } restore{kept};
    // Refuses just the thread with the given name and passes the others on, since a step may
    // depend on earlier ones: ready_send needs its redeem thread while vantoro-upticket is
    // refused. Both captures are copies because the starter outlives this call.
    auto refuse = [k = kept](std::string role) {
        set_link_thread_starter(
            [role, k](std::string name, std::function<void()> body) -> Result<void> {
                if (name == role) return fail(Error("Resource temporarily unavailable"));
                return k->start(std::move(name), std::move(body));
            });
    };

    // A hand-off whose redeem cannot start: the card goes, the notice says why.
    refuse("vantoro-redeem");
    const std::string refused_link = handoff_link(portal_host(), portal->add_box({}));
    EXPECT_EQ(open_link_text(state, refused_link), sentence);
    EXPECT_TRUE(offers().empty());
    EXPECT_EQ(notice(), sentence);
    // The portal has not seen the code yet, so the same link can still be redeemed below.
    EXPECT_EQ(requests_for("/api/v1/receive/desktop/redeem"), 0u);
    // The same link opened again, threads starting now, is redeemed.
    keep_link_threads_in(kept);
    EXPECT_EQ(open_link_text(state, refused_link), std::nullopt);
    EXPECT_TRUE(wait_until([&] {
        auto o = offers();
        return !o.empty() && o.back().receive->stage == "ready";
    }));
    state->lock()->offers.clear();

    // A portal send whose ticket request cannot start: back to "ready".
    refuse("vantoro-upticket");
    const uint64_t send = ready_send();
    // Unlike a failed request, a refused thread is known at once, so the sentence is the direct
    // answer and not just a notice.
    EXPECT_EQ(start_offer(state, send), sentence);
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].receive->stage, "ready");
    EXPECT_EQ(requests_for("/api/v1/receive/desktop/ticket"), 0u);
    state->lock()->offers.clear();

    // A comparison that cannot start: the card is as before Start.
    fs::create_directories(folder / "downloads");
    put_file(folder / "downloads/report.pdf", "old!");
    for (const auto& [mode, role] : {std::pair{IfExists::Compare, "vantoro-compare"},
                                     std::pair{IfExists::Ask, "vantoro-ask"}}) {
        SCOPED_TRACE(role);
        refuse(role);
        state->lock()->settings.if_exists = mode;
        auto t = download_ticket();
        t.s = role;
        const uint64_t id = offer_from_ticket(*state, link_for(t)).id;
        EXPECT_EQ(start_offer(state, id), sentence);
        const LinkOffer o = offers().back();
        EXPECT_EQ(o.id, id);
        // existing describes the disk and stays. clash, compare and starting belong to the refused
        // step and must be gone.
        EXPECT_EQ(o.existing, "file");
        EXPECT_FALSE(o.clash);
        EXPECT_FALSE(o.compare);
        EXPECT_FALSE(o.starting);
        std::lock_guard g(mu);
        EXPECT_TRUE(checks.empty());
    }
}

}  // namespace
}  // namespace vantoro::desktop::testing
