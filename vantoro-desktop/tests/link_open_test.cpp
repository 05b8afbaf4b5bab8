/*
 * Follows a link from the text that was opened to the card, job or notice it leads to.
 * open_link_text returns nothing when the link was dealt with and a sentence when it was refused.
 * Ticket links settle within the call: they make a card, continue a stopped job, or are recognised
 * as opened before. Portal hand-offs make a card at once and fill it in from a redeem on another
 * thread, so their tests wait for a stage, a notice or a publish.
 */
#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "vantoro/desktop/jobs/snapshot.hpp"
#include "vantoro/desktop/link/link_text.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/receive/answers.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using testserver::Script;

using TicketLinks = LinkTest;

TEST_F(TicketLinks, OneOfferPerTransferHoweverTheLinkIsWritten) {
    const auto t = local_ticket();
    state->lock()->notice = "an earlier problem";
    // Blanks, quotes and the unknown query are dropped. The card keeps the ticket's bare text,
    // without scheme or query.
    EXPECT_EQ(open_link_text(state, "  \"" + link_for(t, "?x=1") + "\"\n"), std::nullopt);
    auto list = offers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ticket.file_name, "report.pdf");
    EXPECT_EQ(list[0].local, folder / "downloads");
    EXPECT_EQ(list[0].ticket_text, engine::ticket_to_text(t));
    EXPECT_TRUE(list[0].first_time);
    EXPECT_EQ(notice(), std::nullopt);

    // The same ticket again, bare, or with its JSON keys in another order.
    const std::string reordered = base64url_encode(
        as_bytes(R"({"b":1234,"n":"report.pdf","d":"download","s":"secret","i":[7],"p":4000,"w":)" +
                 std::to_string(server->port()) + R"(,"h":"127.0.0.1","v":1})"));
    // The reordered JSON encodes to a different text, so comparing strings would miss it; a repeat
    // is recognised by what the ticket says. Opening it again is not an error.
    for (const std::string& again : {link_for(t), engine::ticket_to_text(t), reordered}) {
        EXPECT_EQ(open_link_text(state, again), std::nullopt);
        EXPECT_EQ(offers().size(), 1u);
    }

    // A link that does not read: its sentence, as the notice too.
    EXPECT_EQ(open_link_text(state, "vantoro://elsewhere"), std::string(kLinkWithoutTransfer));
    EXPECT_EQ(notice(), std::string(kLinkWithoutTransfer));
}

TEST_F(TicketLinks, RunningQueuedAndStoppedJobsOfTheSameTransfer) {
    struct Case {
        JobState state;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {JobState::Running, "report.pdf is already being copied. Follow it in the list."},
        {JobState::Queued,
         "report.pdf is already in the queue. Press Start now on it to copy it at once."},
        {JobState::Paused, std::nullopt},
    };
    uint64_t secret = 0;
    for (const auto& c : cases) {
        auto t = local_ticket();
        t.s = "secret-" + std::to_string(++secret);
        // The ids run 101, 102, 103, so the paused job of the last row is the 103 that its card
        // continues.
        Job job = make_job(100 + secret, c.state);
        job.ticket = make_ticket_view(t);
        job.local = folder / "kept";
        state->lock()->jobs.push_back(JobRef(job));
        EXPECT_EQ(open_link_text(state, link_for(t)), c.sentence);
        EXPECT_EQ(notice(), c.sentence);
        // With the job gone, nothing but the memory of the opened link keeps the two refused rows
        // from making a card on the second try.
        state->lock()->jobs.clear();
        // Refused or not, the link was opened: the same text again makes nothing.
        const size_t before = offers().size();
        EXPECT_EQ(open_link_text(state, link_for(t)), std::nullopt);
        EXPECT_EQ(offers().size(), before);
    }
    // The stopped job is carried on by the new card, not started.
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].continues, 103u);
    // The stopped job's folder wins over the usual downloads folder, so the continued copy goes
    // where the first one went.
    EXPECT_EQ(offers()[0].local, folder / "kept");
    EXPECT_TRUE(made.empty());
}

TEST_F(TicketLinks, AJobWaitingForALinkIsContinuedAndStartedAtOnce) {
    put_file(folder / "a.bin", "12345");
    engine::Ticket t = local_ticket("photos");
    t.v = 2;
    t.d = "upload";
    Job job = make_job(5, JobState::Paused, 100, false);
    job.ticket = make_ticket_view(t);
    job.local = folder;
    job.items = {folder / "a.bin"};
    // With this set, the new link starts the job at once; the paused job in the test above got a
    // card and waited for the user.
    job.waiting_for_link = true;
    Job queued = make_job(6, JobState::Queued);
    queued.ticket = job.ticket;
    state->lock()->jobs = {JobRef(job), JobRef(queued)};

    // A folder send is never refused for a running or queued job of its transfer.
    EXPECT_EQ(open_link_text(state, link_for(t)), std::nullopt);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].continues, 5u);
    EXPECT_EQ(made[0].ticket_text, engine::ticket_to_text(t));
    ASSERT_EQ(made[0].items.size(), 1u);
    // The job kept the path alone; the size is measured on disk when the link is opened.
    EXPECT_EQ(made[0].items[0].size, 5u);
    EXPECT_EQ(made[0].total, 5u);

    // The runner's refusal becomes the notice.
    refusal = "No room.";
    t.s = "another";
    EXPECT_EQ(open_link_text(state, link_for(t)), refusal);
    EXPECT_EQ(notice(), refusal);
}

TEST_F(TicketLinks, ANewCardReplacesOlderCardsOfTheSameTransfer) {
    auto t = local_ticket();
    open_link_text(state, link_for(t));
    t.s = "renewed";
    open_link_text(state, link_for(t));
    // The renewed ticket has a different text but is for the same file, so it takes the older
    // card's place and the list does not grow.
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].ticket_text, engine::ticket_to_text(t));

    // A folder send's older card keeps its place once something is chosen.
    engine::Ticket up = local_ticket("box");
    up.v = 2;
    up.d = "upload";
    open_link_text(state, link_for(up));
    // Replacing this card would throw away what was chosen for it, so it stays: the download, the
    // older send and the renewed send make 3.
    state->lock()->offers.back().items.push_back(OfferItem{folder, "f"});
    up.s = "renewed";
    open_link_text(state, link_for(up));
    EXPECT_EQ(offers().size(), 3u);
}

TEST_F(TicketLinks, ViewTable) {
    struct Case {
        uint8_t v;
        std::string d, h, n;
        uint16_t w;
        std::string host;
        uint16_t web_port;
        std::string file_name;
    };
    // With 8443 in the host, 0 or 443 in w leaves web_port at 8443, while 9443 replaces it; 443
    // without a port in the host gives 0. The colons inside [::1] are not taken for a port.
    // Trailing slashes go before the last part is taken, so dir/sub/ gives sub, and a:b becomes
    // a-b.
    const Case cases[] = {
        {1, "download", "files.example:8443", "a", 0, "files.example", 8443, "a"},
        {1, "download", "files.example:8443", "a", 443, "files.example", 8443, "a"},
        {1, "download", "files.example:8443", "a", 9443, "files.example", 9443, "a"},
        {1, "download", "files.example", "a", 443, "files.example", 0, "a"},
        {1, "download", "[::1]:8443", "a", 0, "[::1]", 8443, "a"},
        {1, "download", "f", "dir/sub/", 0, "f", 0, "sub"},
        {2, "download", "f", "a:b", 0, "f", 0, "a-b"},
        // A name that would climb out of the download folder is never the local name.
        {1, "download", "f", "x/..", 0, "f", 0, "Vantoro files"},
        {1, "upload", "f", "in/box/", 0, "f", 0, "box"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto t = download_ticket(c.n, c.h);
        t.s = "s" + std::to_string(++n);
        t.v = c.v;
        t.d = c.d;
        t.w = c.w;
        // Made is required here, since offers().back() would otherwise still be the card of the
        // row before.
        ASSERT_EQ(offer_from_ticket(*state, link_for(t)).kind, TicketOffer::Kind::Made) << c.h;
        const LinkOffer o = offers().back();
        EXPECT_EQ(o.ticket.host, c.host) << c.h;
        EXPECT_EQ(o.ticket.web_port, c.web_port) << c.h << " " << c.w;
        EXPECT_EQ(o.ticket.file_name, c.file_name) << c.n;
        // A download has its destination from the start; an upload has none until a path is
        // chosen.
        EXPECT_EQ(o.local.has_value(), c.d == "download");
    }
}

TEST(LinkQuery, ResumeAndAgainTable) {
    // The two functions tested here read the text around the ticket, so T need not decode as one.
    const std::string t = "vantoro://ticket/T";
    const std::string long_path(4100, 'p');
    struct Case {
        std::string text;
        bool resume;
        std::optional<std::string> again;
    };
    // The address is percent-decoded but keeps its capitals and port. It ends at the #, so the
    // second again in the third row is not read. %C2%85 decodes to U+0085, a control character
    // like %01, and %FF is not valid UTF-8. The host is compared whole and without regard to case,
    // so files.example.elsewhere does not pass for files.example.
    const Case cases[] = {
        {t + "?resume=1&again=https%3A%2F%2Ffiles.example%2Fr%2F1", true,
         "https://files.example/r/1"},
        {"T?resume=1&again=https%3A%2F%2Ffiles.example%2F", true, std::nullopt},
        {" '" + t + "?again=HTTPS://FILES.EXAMPLE:8443/x?y#z&again=https://files.example/2' ",
         false, "HTTPS://FILES.EXAMPLE:8443/x?y"},
        {t + "?again=https://files.example/x&resume=1#resume=1", true, "https://files.example/x"},
        {t + "?resume=10&again=https://files.example/a+b", false, std::nullopt},
        {t + "?again=https://files.example/%01", false, std::nullopt},
        {t + "?again=https://files.example/%C2%85", false, std::nullopt},
        {t + "?again=https://files.example/%zz", false, std::nullopt},
        {t + "?again=https://files.example/%FF", false, std::nullopt},
        {t + "?again=https://fi_les.example/", false, std::nullopt},
        {t + "?again=https:///x", false, std::nullopt},
        {t + "?again=http://files.example/", false, std::nullopt},
        {t + "?again=https://files.example/" + long_path, false, std::nullopt},
        // Kept with the job and opened later: only the ticket's own server.
        {t + "?again=https://elsewhere.example/r/1", false, std::nullopt},
        {t + "?again=https://files.example.elsewhere/", false, std::nullopt},
        {t + "#x?resume=1", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The two answers are independent: a text can ask to resume and give no usable address, or
        // the reverse.
        EXPECT_EQ(asks_to_resume(c.text), c.resume) << c.text;
        EXPECT_EQ(again_address(c.text, "files.example"), c.again) << c.text;
    }
}

TEST_F(TicketLinks, ResumeAndAgainReachTheOffer) {
    const auto t = local_ticket();
    open_link_text(state, link_for(t, "?resume=1&again=https%3A%2F%2F127.0.0.1%2Fp"));
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_TRUE(offers()[0].resuming);
    EXPECT_EQ(offers()[0].again, "https://127.0.0.1/p");
}

// --- receive-portal hand-offs ------------------------------------------------

using PortalLinks = LinkTest;

TEST_F(PortalLinks, AHandoffBecomesAReadyOfferRedeemedOnce) {
    testserver::DropBox box;
    box.send.name = "Acme intake";
    box.send.owner_name = "Ann Smith";
    box.send.max_files = 3;
    const std::string code = portal->add_box(box);
    const std::string link = handoff_link(portal_host(), code);

    state->lock()->notice = "an earlier problem";
    EXPECT_EQ(open_link_text(state, link), std::nullopt);
    EXPECT_EQ(notice(), std::nullopt);  // a new offer clears it
    EXPECT_EQ(open_link_text(state, "\"" + link.substr(10) + "/\""), std::nullopt);
    ASSERT_EQ(offers().size(), 1u);
    const uint64_t id = offers()[0].id;
    ASSERT_TRUE(wait_until([&] {
        auto o = offers();
        return !o.empty() && o[0].receive->stage == "ready";
    }));
    const LinkOffer o = offers()[0];
    // The redeem's answer fills in the card that was already shown; it does not swap in another
    // one with a new id.
    EXPECT_EQ(o.id, id);
    EXPECT_EQ(o.ticket.host, "127.0.0.1");
    EXPECT_EQ(o.ticket.web_port, server->port());
    EXPECT_TRUE(o.ticket.folder);
    // A box has no file path, so its name serves as remote_path and file_name, and the owner's
    // name as root_name.
    EXPECT_EQ(o.ticket.remote_path, "Acme intake");
    EXPECT_EQ(o.ticket.file_name, "Acme intake");
    EXPECT_EQ(o.ticket.root_name, "Ann Smith");
    EXPECT_EQ(o.receive->origin, server->address());
    EXPECT_EQ(o.receive->send.max_files, 3u);
    EXPECT_FALSE(o.receive->upload_token.empty());
    EXPECT_EQ(requests_for("/api/v1/receive/desktop/redeem"), 1u);

    // The token's text must not appear in a written snapshot, whatever stage it was taken at. mu
    // is held because publishing may add to the list from another thread.
    std::lock_guard guard(mu);
    for (const auto& snap : snapshots) {
        std::string text;
        ASSERT_TRUE(write_snapshot(snap, text));
        EXPECT_EQ(text.find(o.receive->upload_token.value()), std::string::npos);
    }
}

TEST_F(PortalLinks, ARefusedRedeemRemovesTheOfferWithTheServersSentence) {
    const std::string host = portal_host();
    // An empty body falls back to a sentence for the status, and a message in the body takes its
    // place, as the two 404 rows show. The 426 row's sentence is built in the loop. The last two
    // rows are 200 answers that each lack one half, the send or the token.
    const AnswerCase cases[] = {
        {401, "", "This link needs to be opened again from the page you were sent."},
        {404, "",
         "This link no longer works: it may have expired, been used, or been switched off. "
         "Ask the person who sent it for a new one."},
        {404, R"({"error":{"code":"gone","message":"This drop box was closed by its owner."}})",
         "This drop box was closed by its owner."},
        {429, "", "Too many tries. Wait a minute, then try again."},
        {426, R"({"error":{"code":"old","component":"desktop","minimumVersion":"9.0.0"}})", ""},
        {200, R"({"uploadToken":"t"})",
         host + " answered in a way this version does not understand"},
        {200, R"({"send":{"name":"x"}})",
         host + " answered in a way this version does not understand"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Script s;
        s.status = c.status;
        s.body = c.body;
        server->script("/api/v1/receive/desktop/redeem", s);
        std::string expected = c.notice;
        if (c.status == 426) {
            auto detail = receive::parse_error_body(c.body);
            ASSERT_TRUE(detail);
            expected = receive::refusal_error(client(), 426, *detail).message();
            // Finding 9.0.0 shows that the minimum version from the body made it into the
            // sentence.
            EXPECT_NE(expected.find("9.0.0"), std::string::npos) << expected;
        }
        open_link_text(state, handoff_link(host, "c" + std::to_string(++n)));
        // The card is in the list before open_link_text returns, so an empty list means that the
        // redeem has ended and taken it away.
        ASSERT_TRUE(wait_until([&] { return offers().empty(); })) << c.status;
        EXPECT_EQ(notice(), expected) << c.status << " " << c.body;
    }
}

// A redeem that failed gave the user no card, only a sentence that may ask
// them to try again: the same link opened again is redeemed again. Once a
// redeem has made a card, the link makes no second one.
TEST_F(PortalLinks, AHandoffWhoseRedeemFailedIsRedeemedWhenOpenedAgain) {
    const std::string host = portal_host();
    const std::string link = handoff_link(host, portal->add_box({}));
    const std::string redeem = "/api/v1/receive/desktop/redeem";
    Script busy;
    busy.status = 503;
    // One fault is queued: the first redeem meets the 503, and the second reaches the portal,
    // where the code is still unused.
    server->queue_fault(redeem, busy);
    open_link_text(state, link);
    // Both must hold before the link is opened again; while the first card is still there, a
    // repeat would be recognised and no second redeem sent.
    ASSERT_TRUE(wait_until([&] { return offers().empty() && notice().has_value(); }));
    EXPECT_EQ(notice(), host + " is busy. Try again in a few minutes.");

    EXPECT_EQ(open_link_text(state, link), std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        auto o = offers();
        return o.size() == 1 && o[0].receive->stage == "ready";
    }));
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(requests_for(redeem), 2u);
    // Redeemed: opening it again makes nothing more.
    open_link_text(state, link);
    EXPECT_EQ(offers().size(), 1u);
    EXPECT_EQ(requests_for(redeem), 2u);
}

TEST_F(PortalLinks, ARedeemAfterADismissChangesNothing) {
    Script s;
    s.body = R"({"uploadToken":"t","send":{"name":"x"}})";
    // The delay holds the answer back until the card has been removed below; otherwise the redeem
    // could finish first.
    s.delay = std::chrono::milliseconds(300);
    server->script("/api/v1/receive/desktop/redeem", s);
    open_link_text(state, handoff_link(portal_host(), "c1"));
    // Counted before the answer arrives. The redeem publishes when it ends even with no card to
    // fill, and that is the sign that the checks can be made.
    const size_t before = published();
    state->lock()->offers.clear();
    ASSERT_TRUE(wait_until([&] { return published() > before; }));
    EXPECT_TRUE(offers().empty());
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(PortalLinks, ThePortInTheEnvelopeWinsOverOneInTheHost) {
    portal->add_box({});
    // Port 1 is not the test server's, so reaching ready shows that the request went to the
    // envelope's port. The link spells out code-1 and so depends on that being the code of the
    // portal's first box.
    open_link_text(state, handoff_link("127.0.0.1:1", "code-1", server->port()));
    ASSERT_TRUE(wait_until([&] {
        auto o = offers();
        return !o.empty() && o[0].receive->stage == "ready";
    }));
    EXPECT_EQ(offers()[0].ticket.web_port, server->port());
    EXPECT_EQ(offers()[0].receive->origin, server->address());
}

}  // namespace
}  // namespace vantoro::desktop::testing
