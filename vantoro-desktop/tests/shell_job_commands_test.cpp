// resume, start_now, remove, remove_jobs and use_automatic through
// dispatch_command on a real state, for jobs that cannot simply start again:
// which page a resume opens for a new link, and the sentences otherwise.

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/jobs/new_link_page.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {
namespace {

using testing::call_command;
using testing::FakeShell;
namespace fs = std::filesystem;

// These sentences are written out in full and compared whole, so a change of wording in the
// program fails the tests below.
const std::string kNotInList = "This transfer is no longer in the list.";
const std::string kSendRest =
    "To send the rest, open the link again from the email or page you got it from, and choose "
    "Send with Vantoro Desktop.";
// Expected when needs_new_link is set on the job: the link is known to be spent, so the text does
// not suggest trying it again.
std::string cannot_use_again(std::string_view name) {
    return "This link cannot be used again. Paste a new link for " + std::string(name) +
           " below and it continues here.";
}
// Expected for a paused job without a usable page whose link was merely not kept. The old link may
// still work, so the text offers it first.
std::string forgotten_link(std::string_view name) {
    return "Vantoro does not keep links once it is closed. Paste the link for " +
           std::string(name) + " below again, or a new one, and it continues here.";
}

// Runs the job commands on a real state in a scratch folder, with the shell recording each page it
// is asked to open. Tests put jobs straight into the list with add, send a command with run, then
// look at the job in memory through job, as delivered to the page through sent_job, or in the
// saved files. Declaration order matters here: delivery takes the shell, and the state takes the
// folder and delivery's publisher.
struct JobCommandsWithoutLink : ::testing::Test {
    fs::path folder = testing::scratch_folder();
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::shared_ptr<AppState> state = load_state(Store{folder, nullptr}, "/bin/true",
                                                 folder / "Downloads", delivery->publisher());

    ~JobCommandsWithoutLink() override { fs::remove_all(folder); }

    Answer run(std::string_view name, std::string_view args) {
        auto r = call_command(shell, state, name, args);
        EXPECT_TRUE(r->handled && r->answered) << name;
        return r->answer;
    }
    // A job restored after a restart: paused, without its ticket text.
    Job restored(uint64_t id, std::optional<std::string> again = std::nullopt) {
        Job j = testing::make_job(id, JobState::Paused, 100, false);
        // The port is part of the stored host. The page addresses in the tests leave it out or
        // change it, which shows that it plays no part in the match.
        j.ticket.host = "files.example.com:8443";
        j.ticket.file_name = "report.pdf";
        j.again = std::move(again);
        return j;
    }
    void add(Job j) { state->lock()->jobs.emplace_back(std::move(j)); }
    // Returns a copy made while the lock is held, so the caller may read it freely but later
    // changes do not show in it. The id must be in the list, since the lookup result is
    // dereferenced unchecked.
    Job job(uint64_t id) { return **state->lock()->find_job(id); }
    // The job as the page last received it.
    std::optional<json::Value> sent_job(uint64_t id) {
        // The main loop has to run first, or a state just published would not be among the events.
        // The search then goes from the newest event back, and an older state is used if the newer
        // ones do not contain the job.
        shell.run_main();
        for (auto e = shell.events.rbegin(); e != shell.events.rend(); ++e) {
            if (e->name != "state") continue;
            auto sent = json::parse(e->payload);
            for (const auto& j : sent->find("jobs")->items())
                if (j.find("id")->as_uint() == id) return j;
        }
        return std::nullopt;
    }
};

TEST_F(JobCommandsWithoutLink, AResumeOpensOnlyAnHttpsPageOnTheJobsOwnServer) {
    struct Case {
        std::string again;
        bool opens;
    };
    const Case cases[] = {
        {"https://files.example.com:8443/t/abc", true},
        // Ports are not compared; host names are, without regard to capitals.
        {"https://FILES.Example.COM/t/abc?x=1#y", true},
        {"https://files.example.com:9443/t/abc", true},
        {"http://files.example.com:8443/t/abc", false},
        {"https://other.example.com/t/abc", false},
        {"https://files.example.com.other.example/t/abc", false},
        {"https://files.example.com@other.example/t/abc", false},
        {"javascript:alert(1)", false},
        {"files.example.com/t/abc", false},
        {"https://files.example.com/t/a b", false},
        {" https://files.example.com/t/abc", false},
        {"https://files.example.com/t/abc\n", false},
        {"https://files.example.com/t/\xC2\xA0", false},
        {"https://", false},
        {"", false},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.again);
        add(restored(id, c.again));
        // Cleared for each row, so a page opened by an earlier case cannot satisfy this one.
        shell.opened.clear();
        const Answer a = run("resume", "{\"job\":" + std::to_string(id) + "}");
        if (c.opens) {
            EXPECT_EQ(a, Answer("null"));
            // The address is passed on exactly as stored, with its capitals, query and fragment;
            // lower case is used for the comparison only.
            EXPECT_EQ(shell.opened, std::vector<std::string>{"uri " + c.again});
            EXPECT_TRUE(job(id).waiting_for_link);
        } else {
            EXPECT_EQ(a, Answer(std::unexpected(forgotten_link("report.pdf"))));
            EXPECT_TRUE(shell.opened.empty());
            EXPECT_FALSE(job(id).waiting_for_link);
        }
        // Waiting for a link is a separate mark: whether or not a page opened, the job itself
        // stays paused.
        EXPECT_EQ(job(id).state, JobState::Paused);
        ++id;
    }
    // Same rule for an IPv6 server and for a portal page kept in memory only.
    Job v6 = restored(100, "https://[::1]:9000/t/x");
    // The brackets belong to the host and its inner colons are not a port separator. Ports 8443
    // and 9000 differ, and the page still opens.
    v6.ticket.host = "[::1]:8443";
    add(std::move(v6));
    EXPECT_EQ(run("resume", R"({"job":100})"), Answer("null"));
    Job portal = restored(101);
    // This job has no again address, so the portal link alone decides, under the same host check.
    portal.portal_link = "https://files.example.com/r/abc";
    add(std::move(portal));
    EXPECT_EQ(run("resume", R"({"job":101})"), Answer("null"));
    EXPECT_EQ(shell.opened.back(), "uri https://files.example.com/r/abc");
}

TEST_F(JobCommandsWithoutLink, AResumeThatOpensThePageMarksTheJobWithoutSavingIt) {
    add(restored(1, "https://files.example.com/t/abc"));
    add(restored(2));
    Job portal = restored(3, "https://files.example.com/t/abc");
    // With receive set, the job gets the "send the rest" sentence and no page is opened, although
    // its again address would pass the check.
    portal.receive.emplace();
    add(std::move(portal));

    EXPECT_EQ(run("resume", R"({"job":1})"), Answer("null"));
    // Nothing in this test has saved before, so a missing file proves that the mark stayed in
    // memory. The page is still told about it through the published state below.
    EXPECT_FALSE(fs::exists(folder / "transfers.json"));
    auto sent = sent_job(1);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->find("waitingForLink")->as_bool());

    // Restored after a restart, the link may still work; refused by the
    // server, it does not.
    EXPECT_EQ(run("resume", R"({"job":2})"), Answer(std::unexpected(forgotten_link("report.pdf"))));
    Job refused = restored(5);
    refused.needs_new_link = true;
    add(std::move(refused));
    EXPECT_EQ(run("resume", R"({"job":5})"),
              Answer(std::unexpected(cannot_use_again("report.pdf"))));
    EXPECT_EQ(run("resume", R"({"job":3})"), Answer(std::unexpected(kSendRest)));
    EXPECT_EQ(run("resume", R"({"job":9})"), Answer(std::unexpected(kNotInList)));
    // Only job 1 opened a page; the four refusals after it opened none.
    EXPECT_EQ(shell.opened.size(), 1u);

    // A browser that does not start: the sentence, and the job still waits.
    shell.failure = "no browser";
    add(restored(4, "https://files.example.com/t/abc"));
    EXPECT_EQ(run("resume", R"({"job":4})"),
              Answer(std::unexpected(std::string("Could not open your browser: no browser"))));
    // The mark is kept even though the browser failed, so a link pasted by hand can still be
    // matched to a waiting job.
    EXPECT_TRUE(job(4).waiting_for_link);
}

TEST_F(JobCommandsWithoutLink, StartNowAndRemoval) {
    add(testing::make_job(1, JobState::Done));
    add(testing::make_job(2, JobState::Cancelled));
    add(restored(3));
    const std::string needs =
        "This transfer needs a new link before it can start. Press Retry on it.";
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(run("start_now", "{\"job\":" + std::to_string(id) + "}"),
                  Answer(std::unexpected(needs)));
    // An id that is not in the list gets the same sentence as a job that cannot start, not the "no
    // longer in the list" one.
    EXPECT_EQ(run("start_now", R"({"job":42})"), Answer(std::unexpected(needs)));

    add(testing::make_job(4, JobState::Running));
    add(testing::make_job(5, JobState::Queued, 100, false));
    // Running job 4 and queued job 5 are kept, 77 is unknown, and 1 and 2 are removed, so the
    // answer is 2. The jobs left keep their order.
    EXPECT_EQ(run("remove_jobs", "{\"jobs\":[4,5,1,2,77]}"), Answer("2"));
    std::vector<uint64_t> left;
    for (const auto& j : state->lock()->jobs) left.push_back(j->id);
    EXPECT_EQ(left, (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_NE(testing::file_text(folder / "transfers.json").find("\"id\": 3"), std::string::npos);

    // Deleted first, so that finding the file again can only mean the command wrote it.
    fs::remove(folder / "transfers.json");
    EXPECT_EQ(run("remove_jobs", R"({"jobs":[]})"), Answer("0"));
    EXPECT_TRUE(fs::exists(folder / "transfers.json"));  // saved all the same

    EXPECT_EQ(run("remove", R"({"job":4})"), Answer("null"));  // running: kept
    EXPECT_EQ(run("remove", R"({"job":3})"), Answer("null"));
    // Removing a job that is already gone is not an error, so a repeated click is harmless. Jobs 4
    // and 5 remain.
    EXPECT_EQ(run("remove", R"({"job":3})"), Answer("null"));
    EXPECT_EQ(state->lock()->jobs.size(), 2u);
}

TEST_F(JobCommandsWithoutLink, UseAutomaticResetsTheSettingThatHeldTheJobBack) {
    {
        auto lock = state->lock();
        lock->settings.transport = Transport::Udp;
        // A saved server for a different host than the jobs use. Its Tcp choice must survive both
        // calls below.
        lock->settings.servers.push_back({"other.example.com", Transport::Tcp, 0, false, 0, 0, 1});
    }
    Job by_settings = restored(1, "https://files.example.com/t/abc");
    // This value points at the general transport setting, which is Udp here and must go back to
    // Auto before the job is resumed.
    by_settings.blocked_by = "settings";
    add(std::move(by_settings));
    EXPECT_EQ(run("use_automatic", R"({"job":1})"), Answer("null"));
    EXPECT_EQ(state->lock()->settings.transport, Transport::Auto);
    EXPECT_NE(testing::file_text(folder / "settings.json").find("\"transport\": \"auto\""),
              std::string::npos);
    EXPECT_TRUE(job(1).blocked_by.empty());
    EXPECT_TRUE(job(1).waiting_for_link);  // the resume rule opened its page

    // "server" without a saved server for the job's host: no setting changes,
    // both files are saved and the job is resumed.
    Job by_server = restored(2);
    by_server.blocked_by = "server";
    add(std::move(by_server));
    // Both files exist from the first call, so they are deleted to show that this call saves them
    // again, even though its resume ends in a refusal.
    fs::remove(folder / "settings.json");
    fs::remove(folder / "transfers.json");
    EXPECT_EQ(run("use_automatic", R"({"job":2})"),
              Answer(std::unexpected(forgotten_link("report.pdf"))));
    EXPECT_TRUE(fs::exists(folder / "settings.json"));
    EXPECT_TRUE(fs::exists(folder / "transfers.json"));
    EXPECT_EQ(state->lock()->settings.servers.at(0).transport, Transport::Tcp);
    EXPECT_TRUE(job(2).blocked_by.empty());

    // With blocked_by empty there is nothing to reset, so the command refuses instead of falling
    // through to a resume.
    add(restored(3));
    EXPECT_EQ(
        run("use_automatic", R"({"job":3})"),
        Answer(std::unexpected(std::string("No protocol setting is holding this transfer back."))));
    EXPECT_EQ(run("use_automatic", R"({"job":9})"), Answer(std::unexpected(kNotInList)));
}

}  // namespace
}  // namespace vantoro::desktop
