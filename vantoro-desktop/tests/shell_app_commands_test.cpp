// The commands about the application itself through dispatch_command: the
// footer's two lines, opening an update's address and hiding the update
// notice.

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop {
namespace {

using testing::call_command;
using testing::FakeShell;

// Each member is built from the ones before it, the state from the delivery and the delivery from
// the shell, so their order matters. The state publishes through the delivery into the fake shell.
struct AppCommands : ::testing::Test {
    std::filesystem::path folder = testing::scratch_folder();
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery = std::make_shared<StateDelivery>(shell);
    std::shared_ptr<AppState> state = load_state(Store{folder, nullptr}, "/bin/true",
                                                 folder / "Downloads", delivery->publisher());

    ~AppCommands() override { std::filesystem::remove_all(folder); }

    // For commands that answer before the call returns; one that answers later would fail the
    // check here.
    Answer run(std::string_view name, std::string_view args) {
        auto r = call_command(shell, state, name, args);
        EXPECT_TRUE(r->handled && r->answered) << name;
        return r->answer;
    }
};

TEST_F(AppCommands, FooterLines) {
    EXPECT_EQ(run("build_version", "{}"), Answer("\"2.16.0 (276674e)\""));
    EXPECT_EQ(run("support_status", "{}"), Answer("\"Support: Current.\""));
    struct Case {
        std::string_view version;
        bool supported;
    };
    // The first number decides: 0 is not supported, and 1 or more is. A leading plus and a lone
    // "7" are read, while an empty text, a letter or 18446744073709551616, one more than 64 bits
    // hold, give no line.
    for (auto [version, supported] :
         {Case{"2.16.0", true}, Case{"0.9.1", false}, Case{"+1.0.0", true}, Case{"00.1.0", false},
          Case{"x.1.0", false}, Case{"", false}, Case{"18446744073709551616.0.0", false},
          Case{"7", true}})
        EXPECT_EQ(support_status_line(version),
                  supported ? std::optional<std::string>("Support: Current.") : std::nullopt)
            << version;
}

TEST_F(AppCommands, OpenUpdateOpensOnlyTheVendorsAddresses) {
    const std::string site(version::kVendorSite);
    std::string capitals = site;
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain = site;
    plain.replace(0, 5, "http");
    struct Case {
        std::string url;
        bool opens;
    };
    // The address must begin with the site's, letter for letter: capitals, another scheme or a
    // missing last character get it refused.
    const Case cases[] = {
        {site, true},
        {site + "releases/v2.17.0-rc.1/", true},
        {site + "download", true},
        {capitals + "download", false},
        {plain + "download", false},
        {site.substr(0, site.size() - 1), false},
        {"https://vantoro.io.example/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        shell.opened.clear();
        const Answer a = run("open_update", R"({"url":")" + c.url + "\"}");
        if (c.opens) {
            EXPECT_EQ(a, Answer("null")) << c.url;
            EXPECT_EQ(shell.opened, std::vector<std::string>{"uri " + c.url});
        } else {
            EXPECT_EQ(
                a, Answer(std::unexpected(std::string("That is not a Vantoro download address."))))
                << c.url;
            EXPECT_TRUE(shell.opened.empty()) << c.url;
        }
    }
    // Set after the loop, because from here on it makes opening an address fail; its text ends up
    // in the answer.
    shell.failure = "no browser";
    EXPECT_EQ(run("open_update", R"({"url":")" + site + "\"}"),
              Answer(std::unexpected(std::string("Could not open your browser: no browser"))));
}

TEST_F(AppCommands, DismissUpdatePublishesWithoutSaving) {
    {
        auto lock = state->lock();
        lock->update = "An update is available.";
        lock->settings.update_notice_day = 20000;
    }
    for (int round = 0; round < 2; ++round) {  // the second time with no notice shown
        shell.events.clear();
        EXPECT_EQ(run("dismiss_update", "{}"), Answer("null"));
        // The state is delivered on the main loop, so the event appears once that has run.
        shell.run_main();
        ASSERT_EQ(shell.events.size(), 1u);
        EXPECT_EQ(json::parse(shell.events[0].payload)->find("update")->kind(), json::Kind::Null);
    }
    EXPECT_FALSE(state->lock()->update);
    // The state has a settings folder, so a save would have left this file.
    EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
}

// No job is in the state, so there is nothing to ask about or to wait for.
TEST_F(AppCommands, QuitWithNothingRunningEndsAtOnce) {
    EXPECT_EQ(run("quit", "{}"), Answer("null"));
    EXPECT_TRUE(shell.ended);
}

}  // namespace
}  // namespace vantoro::desktop
