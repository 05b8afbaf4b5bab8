// The settings commands through dispatch_command on a real state: what each
// stores, in memory, in settings.json and in the state the page receives,
// and that a refused value touches none of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {
namespace {

using testing::call_command;
using testing::FakeShell;

// A scalar as the test tables write it.
std::string scalar(const json::Value* v) {
    // A missing key becomes a text of its own, so the comparison fails with a readable value and
    // no null is dereferenced.
    if (!v) return "<missing>";
    switch (v->kind()) {
        case json::Kind::Bool:
            return v->as_bool() ? "true" : "false";
        case json::Kind::UInt:
            return std::to_string(v->as_uint());
        case json::Kind::String:
            return v->as_string();
        // Lists, objects and other kinds give a text that no table row expects.
        default:
            return "<other>";
    }
}

// The state, its store and its delivery are real, while the call that would start a worker only
// notes the job's id. A command therefore leaves three traces to compare: the state in memory,
// settings.json, and the events that reach the shell.
struct SettingsCommands : ::testing::Test {
    std::filesystem::path folder = testing::scratch_folder();
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::mutex started_mutex;
    std::vector<uint64_t> started;
    // Declared after the mutex and the list because the callback uses both through this fixture,
    // and after the delivery because its publisher is handed over here. The Store has no checksum
    // cache, which these commands do without.
    std::shared_ptr<AppState> state =
        load_state(Store{folder, nullptr}, "/bin/true", folder / "Downloads", delivery->publisher(),
                   RunnerCalls{[this](std::shared_ptr<AppState>, uint64_t id,
                                      std::shared_ptr<WorkerControl>, uint64_t, bool) {
                       // The lock makes the list fit to be read by the test whichever thread the
                       // start call comes from.
                       std::lock_guard guard(started_mutex);
                       started.push_back(id);
                   }});

    ~SettingsCommands() override { std::filesystem::remove_all(folder); }

    Answer run(std::string_view name, std::string_view args) {
        auto r = call_command(shell, state, name, args);
        EXPECT_TRUE(r->handled && r->answered) << name;
        return r->answer;
    }
    // The raw text, so that a test can show that a file stayed the same byte for byte and not only
    // in its values.
    std::string settings_file() { return testing::file_text(folder / "settings.json"); }
    // The settings of the newest state delivered to the page, none when no
    // state was sent since the last look.
    std::optional<json::Value> sent_settings() {
        // A published state reaches the shell only when the main loop runs, so the count is taken
        // first and the loop run after it. Just the events added by that run are searched, newest
        // first: with 2 before and 5 after, the entries 4, 3 and 2. Because the counter stays one
        // above the index, it never has to go below zero. Each call thus uses up what was pending.
        const size_t before = shell.events.size();
        shell.run_main();
        for (size_t i = shell.events.size(); i > before; --i)
            if (shell.events[i - 1].name == "state")
                return *json::parse(shell.events[i - 1].payload)->find("settings");
        return std::nullopt;
    }
    // Reads the file anew on each call, so the result is what the last command really wrote.
    json::Value saved_settings() { return *json::parse(settings_file()); }
};

TEST_F(SettingsCommands, EachCommandStoresItsValue) {
    struct Case {
        std::string_view command, args, key, stored;
    };
    // Numbers out of range are brought to the nearest limit and not refused: parallel stays within
    // 1 to 8, so 0 becomes 1 and 200 becomes 8, and lanes end at 16. For lanes and the speed limit
    // 0 is a value of its own and is kept, and the speed limit takes the largest 32-bit number
    // unchanged.
    const Case cases[] = {
        {"set_parallel", R"({"n":0})", "parallel", "1"},
        {"set_parallel", R"({"n":9})", "parallel", "8"},
        {"set_parallel", R"({"n":200})", "parallel", "8"},
        {"set_parallel", R"({"n":6})", "parallel", "6"},
        {"set_lanes", R"({"lanes":17})", "lanes", "16"},
        {"set_lanes", R"({"lanes":255})", "lanes", "16"},
        {"set_lanes", R"({"lanes":0})", "lanes", "0"},
        {"set_lanes", R"({"lanes":5})", "lanes", "5"},
        {"set_speed_limit", R"({"mbps":100000})", "speedLimitMbps", "100000"},
        {"set_speed_limit", R"({"mbps":4294967295})", "speedLimitMbps", "4294967295"},
        {"set_speed_limit", R"({"mbps":0})", "speedLimitMbps", "0"},
        {"set_transport", R"({"transport":"https"})", "transport", "https"},
        {"set_transport", R"({"transport":"udp"})", "transport", "udp"},
        {"set_remember_servers", R"({"on":false})", "rememberServers", "false"},
        {"set_if_exists", R"({"mode":"compare"})", "ifExists", "compare"},
        {"set_if_exists", R"({"mode":"replace"})", "ifExists", "replace"},
        {"set_start_mode", R"({"mode":"now"})", "startMode", "now"},
        {"set_start_mode", R"({"mode":"queue"})", "startMode", "queue"},
        {"set_beta_updates", R"({"on":true})", "betaUpdates", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        EXPECT_EQ(run(c.command, c.args), Answer("null"));
        // The parsed file is a temporary that lives until the end of this statement, long enough
        // for scalar to copy the text out of it.
        EXPECT_EQ(scalar(saved_settings().find(c.key)), c.stored);
        // Looked at in every row, so each command must publish a state itself; one left over from
        // an earlier row cannot stand in for it.
        auto sent = sent_settings();
        ASSERT_TRUE(sent);
        EXPECT_EQ(scalar(sent->find(c.key)), c.stored);
    }
    auto lock = state->lock();
    // The last row for each setting decides what remains, here 6 from the fourth row. These checks
    // look at the typed values in memory, which the page and the file only show as text.
    EXPECT_EQ(lock->settings.parallel, 6);
    EXPECT_EQ(lock->settings.transport, Transport::Udp);
    EXPECT_FALSE(lock->settings.remember_servers);
}

TEST_F(SettingsCommands, ARefusedWordTouchesNeitherTheFileNorThePage) {
    // Gives the settings file a known content and a transport that none of the refused rows name.
    ASSERT_EQ(run("set_transport", R"({"transport":"tcp"})"), Answer("null"));
    // Takes the state published by the first command out of the way; otherwise the first row below
    // would find it and seem to have published something.
    ASSERT_TRUE(sent_settings());
    const std::string before = settings_file();
    struct Case {
        std::string_view command, args, refusal;
    };
    const std::string_view transport = "Choose auto, udp, tcp or https.";
    // The words must match exactly: capitals and a blank at the end are refused, not corrected. A
    // host is refused when nothing is left after the scheme or path is removed, or when it
    // contains an underscore or a blank in the middle.
    const Case cases[] = {
        {"set_transport", R"({"transport":"HTTPS"})", transport},
        {"set_transport", R"({"transport":"udp "})", transport},
        {"set_transport", R"({"transport":""})", transport},
        {"set_if_exists", R"({"mode":"Ask"})", "Choose ask, replace or compare."},
        {"set_start_mode", R"({"mode":"later"})", "Choose queue or now."},
        {"save_server", R"({"host":"nas","transport":"quic","lanes":1,"autoUpdate":false})",
         transport},
        // The transport is judged first, whatever the host.
        {"save_server", R"({"host":"https://","transport":"quic","lanes":1,"autoUpdate":false})",
         transport},
        {"save_server", R"({"host":"https://","transport":"udp","lanes":1,"autoUpdate":false})",
         "Type the server's name, such as nas.example.com."},
        {"save_server", R"({"host":"/","transport":"udp","lanes":1,"autoUpdate":false})",
         "Type the server's name, such as nas.example.com."},
        {"save_server", R"({"host":"my_nas","transport":"udp","lanes":1,"autoUpdate":false})",
         "Type the server's name, such as nas.example.com."},
        {"save_server", R"({"host":"my nas","transport":"udp","lanes":1,"autoUpdate":false})",
         "Type the server's name, such as nas.example.com."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        EXPECT_EQ(run(c.command, c.args), Answer(std::unexpected(std::string(c.refusal))));
        // Compared as text, so even a rewrite that changed only the layout would show.
        EXPECT_EQ(settings_file(), before);
        EXPECT_FALSE(sent_settings());
    }
    EXPECT_EQ(state->lock()->settings.transport, Transport::Tcp);
    // The rows that failed on the host or the transport must not have left a half-filled entry
    // behind.
    EXPECT_TRUE(state->lock()->settings.servers.empty());
}

TEST_F(SettingsCommands, SavedServers) {
    // Returns a copy taken under the lock, so every use sees the list as it is at that moment.
    auto servers = [&] { return state->lock()->settings.servers; };
    // Blanks around, a scheme in front, a path and query behind.
    EXPECT_EQ(
        run("save_server",
            R"({"host":"  https://NAS-1.local:8443/share?x=1 ","transport":"tcp","lanes":40,"autoUpdate":true})"),
        Answer("null"));
    ASSERT_EQ(servers().size(), 1u);
    const ServerSettings first = servers()[0];
    // The blanks, the scheme, the path and the query are gone and the capitals are lowered, but
    // the port stays: it is part of what identifies a server.
    EXPECT_EQ(first.host, "nas-1.local:8443");
    EXPECT_EQ(first.transport, Transport::Tcp);
    EXPECT_EQ(first.lanes, 16);
    EXPECT_TRUE(first.auto_update);
    // A new entry has no measured speed yet, while the time of saving is set at once.
    EXPECT_EQ(first.best_bps, 0u);
    EXPECT_GT(first.saved_at, 0u);
    auto sent = sent_settings();
    ASSERT_TRUE(sent);
    EXPECT_EQ(scalar(sent->find("servers")->items().at(0).find("host")), "nas-1.local:8443");
    EXPECT_EQ(scalar(saved_settings().find("servers")->items().at(0).find("transport")), "tcp");

    // The measured values of an entry survive a second save under other capitals.
    {
        auto lock = state->lock();
        // Written straight into the state, because save_server has no arguments for these values.
        lock->settings.servers[0].best_bps = 900;
        lock->settings.servers[0].lanes_used = 7;
        lock->settings.servers[0].saved_at = 12;
    }
    EXPECT_EQ(run("save_server",
                  R"({"host":"Nas-1.LOCAL:8443","transport":"auto","lanes":0,"autoUpdate":false})"),
              Answer("null"));
    ASSERT_EQ(servers().size(), 1u);
    // Transport, lanes and automatic update come from the second command. The 900, the 7 and the
    // 12 are the values set above, so saving again does not renew the time either.
    EXPECT_EQ(servers()[0],
              (ServerSettings{"nas-1.local:8443", Transport::Auto, 0, false, 900, 7, 12}));
    // An IPv6 address in brackets is accepted as a host and makes a second entry.
    EXPECT_EQ(
        run("save_server", R"({"host":"[::1]","transport":"udp","lanes":2,"autoUpdate":false})"),
        Answer("null"));
    ASSERT_EQ(servers().size(), 2u);

    // Removal compares the text as given, capitals aside.
    sent_settings();
    const std::string before = settings_file();
    // The blank in front keeps this from matching, although save_server would have trimmed it.
    EXPECT_EQ(run("remove_server", R"({"host":" nas-1.local:8443"})"), Answer("null"));
    EXPECT_EQ(servers().size(), 2u);
    EXPECT_TRUE(sent_settings());  // saved and published all the same
    EXPECT_EQ(settings_file(), before);
    EXPECT_EQ(run("remove_server", R"({"host":"NAS-1.LOCAL:8443"})"), Answer("null"));
    ASSERT_EQ(servers().size(), 1u);
    EXPECT_EQ(servers()[0].host, "[::1]");
    EXPECT_EQ(saved_settings().find("servers")->items().size(), 1u);

    // Turning remembering off keeps the list; clearing empties it.
    EXPECT_EQ(run("set_remember_servers", R"({"on":false})"), Answer("null"));
    EXPECT_EQ(servers().size(), 1u);
    EXPECT_EQ(run("clear_servers", "{}"), Answer("null"));
    EXPECT_TRUE(servers().empty());
    EXPECT_TRUE(saved_settings().find("servers")->items().empty());
    // Two commands have published since the last look; the newest state is the one returned, and
    // it must show the empty list.
    EXPECT_TRUE(sent_settings()->find("servers")->items().empty());
}

TEST_F(SettingsCommands, NowStartsTheQueuedJobsInTheSameCommand) {
    {
        auto lock = state->lock();
        // Job 1 already fills the only slot, so jobs 2 and 3 can start only if the new mode sets
        // the limit aside.
        lock->settings.parallel = 1;
        lock->jobs.emplace_back(testing::make_job(1, JobState::Running));
        lock->jobs.emplace_back(testing::make_job(2, JobState::Queued));
        lock->jobs.emplace_back(testing::make_job(3, JobState::Queued));
        lock->jobs.emplace_back(testing::make_job(4, JobState::Queued, 100, false));
    }
    EXPECT_EQ(run("set_start_mode", R"({"mode":"now"})"), Answer("null"));
    {
        std::lock_guard guard(started_mutex);
        // Sorted because the order of the starts is not what is tested. The list is read without a
        // wait, so the starts must have been made before the command answered, and job 1 must not
        // have been started again.
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, (std::vector<uint64_t>{2, 3}));
    }
    auto lock = state->lock();
    // The callback did nothing but note the id, so the running state was set by the program itself
    // and not by a worker's report.
    EXPECT_EQ((*lock->find_job(2))->state, JobState::Running);
    EXPECT_EQ((*lock->find_job(4))->state, JobState::Queued);  // no ticket text: cannot start
}

}  // namespace
}  // namespace vantoro::desktop
