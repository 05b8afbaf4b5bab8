// The route a job's transport picks, the carry-on over HTTPS after a wire
// transfer that never heard from the transfer port, and the link a failed
// transfer leaves, against fake routes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/worker/route/route_choice.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

// Stands in for the real routes so that run_chosen_route can be tested without a network. A test
// fills in canned answers, hands over the callbacks from seams(), and then looks at the returned
// Outcome and at `calls`, where each callback notes its name in the order it ran. That list shows
// which route was picked and whether the server was asked again afterwards. The callbacks point
// back at this object, so it must outlive the run and stay where it is. `calls` only grows, so
// each run needs a fresh Fakes.
struct Fakes {
    std::optional<std::vector<std::string>> words;  // none: `refusal`
    std::string refusal = "no client";
    Outcome wire_outcome;
    std::optional<Outcome> https_outcome;  // none: done, 7 bytes
    bool https_auto_exists = true;
    std::optional<FilesProbe> probe;
    std::vector<std::string> calls;

    // The callbacks read their answers when they are called, but `https_auto_exists` is read right
    // here, so it has to be set before seams() runs.
    RouteSeams seams() {
        RouteSeams s;
        s.capabilities = [this](const engine::Ticket&) -> Result<std::vector<std::string>> {
            calls.push_back("capabilities");
            // Without words the question itself fails, with `refusal` as the error. That differs
            // from a server that answers with an empty list.
            if (!words) return fail(refusal);
            return *words;
        };
        s.wire = [this](const engine::Ticket&, const WorkerJob&, const std::optional<UploadHint>&) {
            calls.push_back("wire");
            return wire_outcome;
        };
        // A worker without an HTTPS route of its own is modelled by leaving this callback unset,
        // not by one that fails.
        if (https_auto_exists)
            s.https_auto = [this](const engine::Ticket&, const WorkerJob&,
                                  const std::optional<UploadHint>&, uint64_t) {
                calls.push_back("https_auto");
                return https_result();
            };
        // Serves both an outright "https" job and the carry-on after a failed wire transfer; it
        // shares its result with https_auto, so only `calls` tells the two apart.
        s.https_checked = [this](const engine::Ticket&, const WorkerJob&) {
            calls.push_back("https_checked");
            return https_result();
        };
        s.probe = [this](const engine::Ticket&) {
            calls.push_back("probe");
            return probe;
        };
        s.has_capability = [this](const engine::Ticket&, const std::string& word) {
            calls.push_back("has " + word);
            // `words` is tested first because there may be no list to search; a server that gave
            // none has no capability.
            return words && std::find(words->begin(), words->end(), word) != words->end();
        };
        return s;
    }

    Outcome https_result() const {
        // The 7 bytes mark a result as coming from HTTPS, since the wire outcomes in these tests
        // leave `bytes` at its default.
        if (https_outcome) return *https_outcome;
        Outcome o;
        o.ok = true;
        o.bytes = 7;
        return o;
    }
};

// Built anew on each call, so tests can use it both as the wire's answer and as the untouched copy
// to compare with.
Outcome no_answer_outcome() {
    Outcome o;
    o.error = "the server did not answer; ask for a new one: timed out";
    o.no_answer = true;
    o.verified = std::nullopt;
    return o;
}

engine::Ticket ticket(const char* direction) {
    engine::Ticket t;
    t.d = direction;
    return t;
}

using Calls = std::vector<std::string>;
const std::vector<std::string> kAllWords{"ticket-https", "data-probe", "route-handoff"};

TEST(RouteChoice, TransportPicksTheRoute) {
    struct Case {
        const char* transport;
        const char* direction;
        std::optional<std::vector<std::string>> words;
        bool https_auto_exists;
        Calls calls;
    };
    const std::vector<std::string> no_handoff{"ticket-https", "data-probe"};
    // "https" goes straight to its route without asking for capabilities, and "auto" asks first.
    // When "route-handoff" is missing, a download still goes over HTTPS but an upload takes the
    // wire. Words are matched by case, so "HTTPS" is just another unknown word and runs over the
    // wire.
    const Case cases[] = {
        {"https", "download", kAllWords, true, {"https_checked"}},
        {"auto", "download", kAllWords, true, {"capabilities", "https_auto"}},
        {"auto", "download", no_handoff, true, {"capabilities", "https_auto"}},
        {"auto", "upload", no_handoff, true, {"capabilities", "wire"}},
        {"auto", "upload", std::nullopt, true, {"capabilities", "wire"}},
        // Without an HTTPS route a server that offers one is reached over the wire.
        {"auto", "download", kAllWords, false, {"capabilities", "wire"}},
        {"udp", "download", kAllWords, true, {"wire"}},
        {"tcp", "upload", kAllWords, true, {"wire"}},
        {"HTTPS", "download", kAllWords, true, {"wire"}},
        {"UDP", "download", kAllWords, true, {"wire"}},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.words = c.words;
        f.https_auto_exists = c.https_auto_exists;
        // A wire transfer that succeeds needs no follow-up, so the recorded list ends with the
        // route that was picked.
        f.wire_outcome.ok = true;
        WorkerJob job;
        job.transport = c.transport;
        run_chosen_route(ticket(c.direction), job, std::nullopt, 0, f.seams());
        // Comparing the full list also catches an extra question to the server, not just a wrong
        // route.
        EXPECT_EQ(f.calls, c.calls) << c.transport << " " << c.direction;
    }
}

TEST(RouteChoice, CarryOnAfterAWireTransferThatGotNoAnswer) {
    const std::vector<std::string> https_only{"ticket-https"};
    struct Case {
        const char* name;
        const char* transport;
        std::optional<std::vector<std::string>> words;
        std::optional<FilesProbe> probe;
        bool carried;         // the HTTPS route took over
        const char* wrapped;  // what the wire error is put after, or none
    };
    const char* kPort = "could not reach the transfer port: ";
    const char* kServer = "could not reach the server: ";
    // Carrying on takes three things together: the word "auto", a probe that says Served, and
    // "ticket-https" among the capabilities. The first row has them all and the next three each
    // lack one. Where the probe says Gone or gives nothing, the wire's outcome is passed on as it
    // is.
    const Case cases[] = {
        {"auto, served, ticket-https", "auto", https_only, FilesProbe::Served, true, nullptr},
        {"tcp, served", "tcp", https_only, FilesProbe::Served, false, kPort},
        {"HTTPS in capitals, served", "HTTPS", https_only, FilesProbe::Served, false, kPort},
        {"auto, served, no ticket-https", "auto", std::vector<std::string>{"data-probe"},
         FilesProbe::Served, false, kPort},
        {"auto, gone", "auto", https_only, FilesProbe::Gone, false, nullptr},
        // Nothing answered over HTTPS either: the server, not its port.
        {"auto, undecided", "auto", https_only, FilesProbe::Undecided, false, kServer},
        {"udp, no client", "udp", std::nullopt, std::nullopt, false, nullptr},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.words = c.words;
        // With an https_auto route, "auto" would take this download over HTTPS at once and the
        // wire failure under test would never happen.
        f.https_auto_exists = false;
        f.probe = c.probe;
        f.wire_outcome = no_answer_outcome();
        WorkerJob job;
        job.transport = c.transport;
        const Outcome o = run_chosen_route(ticket("download"), job, std::nullopt, 0, f.seams());
        // The order of calls differs from row to row, so the carry-on is judged by whether
        // https_checked ran at all.
        const bool carried =
            std::find(f.calls.begin(), f.calls.end(), "https_checked") != f.calls.end();
        EXPECT_EQ(carried, c.carried) << c.name;
        if (c.carried) {
            EXPECT_TRUE(o.ok) << c.name;
            EXPECT_EQ(o.bytes, 7u) << c.name;
        } else if (c.wrapped) {
            // The prefix goes before the full wire error, as in "could not reach the transfer
            // port: the server did not answer; ask for a new one: timed out".
            EXPECT_EQ(o.error, c.wrapped + *no_answer_outcome().error) << c.name;
            // Once the cause is named, the outcome no longer counts as unanswered.
            EXPECT_FALSE(o.no_answer) << c.name;
        } else {
            // Comparing whole outcomes shows that `no_answer` is still set here, as well as the
            // error being unchanged.
            EXPECT_EQ(o, no_answer_outcome()) << c.name;
        }
    }
}

TEST(RouteChoice, OnlyAFailureWithoutAnswerLooksAtTheServerAgain) {
    for (bool ok : {true, false}) {
        Fakes f;
        f.words = kAllWords;
        f.https_auto_exists = false;
        // The probe would say Served if asked, so a missing "probe" in `calls` means the question
        // was not put.
        f.probe = FilesProbe::Served;
        f.wire_outcome.ok = ok;
        // The failure carries an error but leaves `no_answer` unset: the other side did reply, so
        // there is no port to blame.
        f.wire_outcome.error = ok ? std::nullopt : std::optional<std::string>("receiver: full");
        WorkerJob job;
        job.transport = "udp";
        const Outcome o = run_chosen_route(ticket("upload"), job, std::nullopt, 0, f.seams());
        EXPECT_EQ(o, f.wire_outcome);
        EXPECT_EQ(f.calls, Calls{"wire"});
    }
    // A failure may have `no_answer` set and no error text. The prefix then stands alone, with
    // nothing after the colon, and the empty optional must not be read.
    Fakes empty_error;
    empty_error.probe = FilesProbe::Served;
    empty_error.wire_outcome.no_answer = true;
    WorkerJob job;
    job.transport = "udp";
    const Outcome o = run_chosen_route(ticket("upload"), job, std::nullopt, 0, empty_error.seams());
    EXPECT_EQ(o.error, "could not reach the transfer port: ");
}

TEST(RouteChoice, AFailedHttpsTransferWhoseLinkIsGoneNeedsANewOne) {
    Outcome refused;
    refused.error = "This link needs to be opened again from the page you were sent.";
    struct Case {
        const char* transport;
        std::optional<FilesProbe> probe;
        bool no_answer;
        Calls calls;
    };
    // Only Gone turns `no_answer` on. Served, Undecided and no probe result leave the refusal as
    // it was, and in each row the probe runs once, after the HTTPS route has failed.
    const Case cases[] = {
        {"https", FilesProbe::Gone, true, {"https_checked", "probe"}},
        {"auto", FilesProbe::Gone, true, {"capabilities", "https_auto", "probe"}},
        {"https", FilesProbe::Served, false, {"https_checked", "probe"}},
        {"auto", FilesProbe::Undecided, false, {"capabilities", "https_auto", "probe"}},
        {"https", std::nullopt, false, {"https_checked", "probe"}},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.words = kAllWords;
        f.https_outcome = refused;
        f.probe = c.probe;
        WorkerJob job;
        job.transport = c.transport;
        const Outcome o = run_chosen_route(ticket("download"), job, std::nullopt, 0, f.seams());
        // The server's own sentence is kept in each case, even when the link is found to be gone.
        EXPECT_EQ(o.error, refused.error) << c.transport;
        EXPECT_FALSE(o.ok) << c.transport;
        EXPECT_EQ(o.no_answer, c.no_answer) << c.transport;
        EXPECT_EQ(f.calls, c.calls) << c.transport;
    }
}

TEST(RouteChoice, AnUntrustedCertificateIsNamedWhereTheTransferPortWouldBe) {
    // The transfer port gave no answer and the server's certificate was
    // refused: adding its authority is what helps, not another protocol.
    const std::string untrusted =
        "127.0.0.1's security certificate could not be verified, so nothing was sent. (x)";
    Fakes f;
    f.words = std::nullopt;
    // This text comes from the failed capabilities question, so it has to be kept until after the
    // wire and the probe have run. With Undecided and an ordinary refusal the error would be a
    // "could not reach" prefix and the wire's words.
    f.refusal = untrusted;
    f.probe = FilesProbe::Undecided;
    f.wire_outcome = no_answer_outcome();
    WorkerJob job;
    job.transport = "auto";
    const Outcome o = run_chosen_route(ticket("download"), job, std::nullopt, 0, f.seams());
    EXPECT_EQ(o.error, untrusted);
    EXPECT_FALSE(o.no_answer);
    // The refused certificate does not end the run early: the wire is still tried.
    EXPECT_EQ(f.calls, (Calls{"capabilities", "wire", "probe"}));
}

}  // namespace
