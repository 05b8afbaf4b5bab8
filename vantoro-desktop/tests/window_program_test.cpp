// The real program under an X server: worker mode, the window, links handed
// over by later starts, and the exact worker switch.

#include <signal.h>

#include "support/program_window.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using testing::kProgram;
using testing::ProgramTest;
using testing::sh_quoted;
namespace fs = std::filesystem;

TEST_F(ProgramTest, WorkerModeOpensNoWindowEvenWithoutADisplay) {
    for (bool display : {false, true}) {
        auto [out, rc] =
            shell(env(display) + sh_quoted(kProgram) + " --transfer-worker extra </dev/null");
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out.find("display"), std::string::npos) << out;
        EXPECT_EQ(window_count(), 0u);
    }
}

TEST_F(ProgramTest, OneWindowOfItsSizeRegisteredForLinksAndLaterStartsHandOver) {
    auto start_server = https_server();
    auto first_server = https_server();
    auto second_server = https_server();
    ASSERT_TRUE(start_server && first_server && second_server);
    // The first start opens the link it was given.
    pid_t first = start(sh_quoted(ticket_link(*start_server, "s.bin")), home / "first.log");
    std::string window = wait_for_window();
    ASSERT_FALSE(window.empty()) << testing::file_text(home / "first.log");

    auto [geometry, grc] = shell(env() + "xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 480x640"), std::string::npos) << geometry;
    auto [hints, hrc] = shell(env() + "xprop -id " + window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 400 by 480"), std::string::npos) << hints;
    EXPECT_TRUE(probed(*start_server));

    std::string entry = testing::file_text(home / "data/applications/io.vantoro.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + kProgram + "\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(testing::file_text(home / "config/mimeapps.list")
                  .find("x-scheme-handler/vantoro=io.vantoro.desktop.desktop"),
              std::string::npos);

    // A second start with a link and a link opened through the desktop both
    // reach the running window, which asks each link's server for its
    // version; the later starts end at once.
    auto [second, src] =
        shell(env() + sh_quoted(kProgram) + " " + sh_quoted(ticket_link(*first_server, "a.bin")));
    EXPECT_EQ(src, 0) << second;
    EXPECT_TRUE(probed(*first_server));
    auto [opened, orc] =
        shell(env() + "gio open " + sh_quoted(ticket_link(*second_server, "b.bin")));
    EXPECT_EQ(orc, 0) << opened;
    EXPECT_TRUE(probed(*second_server));
    EXPECT_EQ(window_count(), 1u);
    EXPECT_TRUE(wait_for_page(window));
    shell(env() + "import -window root " +
          sh_quoted((fs::path(VANTORO_BINARY_DIR) / "window-program.png").string()));

    // With nothing running the window closes and the program ends with 0.
    EXPECT_EQ(close_and_wait(window, first), 0) << still_running(first) << "\n"
                                                << testing::file_text(home / "first.log");
}

// /proc/<pid>/cmdline is readable by every local user: while the window
// runs, no process of the program shows the link it was started with.
TEST_F(ProgramTest, ALinksSecretIsOnNoCommandLineWhileTheWindowRuns) {
    auto server = https_server();
    ASSERT_TRUE(server);
    const std::string link = ticket_link(*server, "secret.bin");
    const std::string ticket_text = link.substr(link.rfind('/') + 1);
    pid_t pid = start(sh_quoted(link), home / "secret.log");
    ASSERT_FALSE(wait_for_window().empty()) << testing::file_text(home / "secret.log");
    EXPECT_TRUE(probed(*server));  // the link was taken in all the same
    size_t looked_at = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t other = std::atoi(name.c_str());
        if (::getpgid(other) != pid) continue;
        std::string cmdline = testing::file_text(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        ++looked_at;
        EXPECT_EQ(cmdline.find(ticket_text), std::string::npos) << other << ": " << cmdline;
        EXPECT_EQ(cmdline.find("vantoro://"), std::string::npos) << other << ": " << cmdline;
    }
    EXPECT_GE(looked_at, 1u);
}

TEST_F(ProgramTest, OnlyTheExactSwitchSelectsTheWorker) {
    for (std::string args : {"--Transfer-Worker", "--transfer-worker2", "x --transfer-worker"}) {
        pid_t pid = start(args, home / "start.log");
        std::string window = wait_for_window();
        ASSERT_FALSE(window.empty()) << args << ": " << testing::file_text(home / "start.log");
        EXPECT_EQ(close_and_wait(window, pid), 0) << args << ": " << still_running(pid);
    }
}

TEST_F(ProgramTest, AFailedRegistrationPrintsOneLineAndTheWindowStillOpens) {
    fs::create_directories(home / "data");
    testing::put_file(home / "data/applications", "not a folder");
    start("", home / "failed.log");
    ASSERT_FALSE(wait_for_window().empty()) << testing::file_text(home / "failed.log");
    std::string log = testing::file_text(home / "failed.log");
    const std::string line = "vantoro-desktop: could not register vantoro:// links: ";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    std::string rest = log.substr(log.find(line));
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

// A logout or shutdown ends the window with SIGTERM: it pauses and saves as
// the quit command does, and ends normally.
TEST_F(ProgramTest, TerminatedWindowPausesAndSavesLikeQuit) {
    const fs::path folder = home / "config" / "io.vantoro.desktop";
    fs::create_directories(folder);
    std::vector<Job> jobs{testing::make_job(1, JobState::Running)};
    testing::put_file(folder / "transfers.json", write_jobs_json(jobs).value());
    pid_t pid = start("", home / "term.log");
    ASSERT_FALSE(wait_for_window().empty()) << testing::file_text(home / "term.log");
    ::kill(current(pid), SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    auto saved = read_jobs_json(testing::file_text(folder / "transfers.json"));
    ASSERT_TRUE(saved) << saved.error().to_string();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].state, JobState::Paused);
}

}  // namespace
}  // namespace vantoro::desktop
