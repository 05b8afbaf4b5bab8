// The real program's page over a saved job list, in the light and the dark
// theme, and driven by keys alone as a user would: the welcome answered with
// Return, a finished transfer removed with Down, Delete and Return, and a
// pasted link started from its card, paused by quitting while it runs; a
// drop box's send with a file typed into the chooser, cut off while the
// server has not confirmed it.

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/eventually.hpp"
#include "support/program_window.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/testserver/receive_portal.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using testing::ProgramTest;
using testing::sh_quoted;
namespace fs = std::filesystem;

struct SeededWindow : ProgramTest {
    fs::path settings = home / "config" / "io.vantoro.desktop";
    fs::path shots = fs::path(VANTORO_BINARY_DIR);

    // Saves the jobs and settings with the program's own writers, as a
    // previous run would have left them.
    void seed(std::vector<Job> jobs, bool welcomed = true) {
        fs::create_directories(settings);
        auto state =
            load_state(Store{settings, nullptr}, testing::kProgram, home / "Downloads", {});
        auto lock = state->lock();
        for (auto& j : jobs) {
            lock->next_id = std::max(lock->next_id, j.id + 1);
            lock->jobs.emplace_back(std::move(j));
        }
        lock->settings.welcomed = welcomed;
        lock.save_jobs();
        lock.save_settings();
    }

    static Job finished(uint64_t id, std::string name, uint64_t finished_at, bool verified) {
        Job j = testing::make_job(id, JobState::Done, finished_at - 90);
        j.ticket.file_name = name;
        j.ticket.remote_path = "shared/" + name;
        j.ticket.size = 734'003'200;
        j.done = j.ticket.size;
        j.finished_at = finished_at;
        j.verified = verified;
        j.moved_secs = 88;
        j.moved_bytes = j.ticket.size;
        return j;
    }

    std::string start_window(const std::string& log_name) {
        start("", home / log_name);
        std::string window = wait_for_window();
        EXPECT_FALSE(window.empty()) << testing::file_text(home / log_name);
        if (window.empty()) return window;
        EXPECT_TRUE(wait_for_page(window)) << testing::file_text(home / log_name);
        return window;
    }
    void screenshot(const std::string& window, const std::string& name) {
        shell(env() + "import -window " + window + " " + sh_quoted((shots / name).string()));
    }
    // Keys typed into the window, as the keyboard sends them.
    void keys(const std::string& window, const std::string& names) {
        auto [focus, frc] = shell(env() + "xdotool windowfocus --sync " + window);
        ASSERT_EQ(frc, 0) << focus;
        auto [out, rc] = shell(env() + "xdotool key --delay 150 " + names);
        ASSERT_EQ(rc, 0) << out;
    }
    // The window's mean brightness, 0 to 1; a modal question dims it.
    double brightness(const std::string& window) {
        auto [mean, rc] =
            shell(env() + "import -window " + window + " png:- | identify -format '%[fx:mean]' -");
        return rc == 0 ? std::atof(mean.c_str()) : -1;
    }
    // How many colours the window shows.
    int colours(const std::string& window) {
        auto [count, rc] =
            shell(env() + "import -window " + window + " png:- | identify -format %k -");
        return rc == 0 ? std::atoi(count.c_str()) : -1;
    }
    // How many of the window's pixels are exactly `rgb`; -1 when no picture
    // was taken. A picture of a window another covers can come back black,
    // which a count of one colour does not take for a change.
    long pixels_of(const std::string& window, uint32_t rgb) {
        const fs::path file = home / "picture.ppm";
        auto [out, rc] = shell(env() + "import -window " + window + " -depth 8 " +
                               sh_quoted("ppm:" + file.string()));
        const std::string ppm = testing::file_text(file);
        fs::remove(file);
        std::istringstream in(ppm);
        std::string magic;
        long width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        if (rc != 0 || magic != "P6" || max != 255 || width <= 0 || height <= 0) return -1;
        const size_t start = static_cast<size_t>(in.tellg()) + 1;
        if (ppm.size() < start + static_cast<size_t>(width * height * 3)) return -1;
        long count = 0;
        for (size_t at = start; at < start + static_cast<size_t>(width * height * 3); at += 3) {
            const auto byte = [&](size_t i) { return static_cast<unsigned char>(ppm[i]); };
            count += (uint32_t{byte(at)} << 16 | uint32_t{byte(at + 1)} << 8 | byte(at + 2)) == rgb;
        }
        return count;
    }
    // Waits until the window's brightness meets `ok`.
    bool brightness_until(const std::string& window, const std::function<bool(double)>& ok) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (const double b = brightness(window); b >= 0 && ok(b)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The brightness once the window stopped changing: two readings in a
    // row agree, so a page still painting (or a dialog still fading in) is
    // not taken for the state it is going to.
    double settled_brightness(const std::string& window) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        double last = brightness(window);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(300ms);
            const double now = brightness(window);
            if (now >= 0 && std::abs(now - last) < 0.002) return now;
            last = now;
        }
        return last;
    }
    int settled_colours(const std::string& window) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        int last = colours(window);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(300ms);
            const int now = colours(window);
            if (now >= 0 && now == last) return now;
            last = now;
        }
        return last;
    }
    bool file_says(const fs::path& file, const std::function<bool(const std::string&)>& ok) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (ok(testing::file_text(file))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return ok(testing::file_text(file));
    }
};

// A list saved by an earlier run: finished transfers, one that was running
// when the program ended (back as paused) and a failed upload whose name
// looks like markup. Each start looks at it in one theme.
void draw_saved_list(SeededWindow& t, const std::string& theme) {
    const uint64_t now = unix_now_secs();
    std::vector<Job> jobs;
    for (uint64_t i = 1; i <= 7; ++i)
        jobs.push_back(SeededWindow::finished(i, "recording-" + std::to_string(i) + ".wav",
                                              now - i * 30'000, i % 2));
    Job paused = testing::make_job(8, JobState::Running, now - 600);
    paused.ticket.file_name = "season-2.mkv";
    paused.ticket.size = 12'400'000'000;
    paused.done = 4'100'000'000;
    jobs.push_back(paused);
    Job failed = testing::make_job(9, JobState::Failed, now - 300);
    failed.ticket.direction = "upload";
    failed.ticket.file_name = "<img src=x onerror=alert(1)>.pdf";
    failed.ticket.size = 2'400'000;
    failed.message = "The server closed the connection. Choose Retry to continue.";
    failed.details = "lane 0: connection reset by peer";
    jobs.push_back(failed);
    t.seed(std::move(jobs));

    std::string window = t.start_window(theme + ".log");
    ASSERT_FALSE(window.empty());
    t.screenshot(window, "window-seeded-" + theme + ".png");
    // The page follows the desktop's theme: mostly light, or mostly dark,
    // once it has painted.
    EXPECT_TRUE(t.brightness_until(window, [&](double b) {
        return theme == "dark" ? b < 0.35 : b > 0.65;
    })) << t.brightness(window);
    // Nothing runs, so closing the window ends the program.
    const pid_t pid = t.started.back();
    EXPECT_EQ(t.close_and_wait(window, pid), 0) << t.still_running(pid) << "\n"
                                                << testing::file_text(t.home / (theme + ".log"));
}

TEST_F(SeededWindow, ASavedListInTheLightTheme) {
    draw_saved_list(*this, "light");
}

TEST_F(SeededWindow, ASavedListInTheDarkTheme) {
    more_env = "GTK_THEME=Adwaita:dark ";
    draw_saved_list(*this, "dark");
}

TEST_F(SeededWindow, KeysAloneAnswerTheWelcomeAndRemoveTheNewestFinishedTransfer) {
    // A first start over two finished transfers: the welcome has the focus
    // on "Got it", and Return answers it.
    const uint64_t now = unix_now_secs();
    seed({finished(1, "older.iso", now - 7200, true), finished(2, "newest.iso", now - 60, true)},
         false);
    std::string window = start_window("keys.log");
    ASSERT_FALSE(window.empty());
    const double asking = settled_brightness(window);
    screenshot(window, "window-keys-welcome.png");
    keys(window, "Return");
    ASSERT_TRUE(file_says(settings / "settings.json", [](const std::string& text) {
        return text.find("\"welcomed\": true") != std::string::npos;
    })) << testing::file_text(settings / "settings.json");
    // The dialog closes with the state that says so; the list's keys wait for it.
    ASSERT_TRUE(brightness_until(window, [&](double b) { return b > asking + 0.05; }))
        << "the welcome stayed open";

    // Down reaches the newest, Delete asks (the window dims behind the
    // question), Return answers its focused "Remove".
    keys(window, "Down");
    const double open = settled_brightness(window);
    keys(window, "Delete");
    ASSERT_TRUE(brightness_until(window, [&](double b) { return b < open - 0.05; }))
        << "no question was asked";
    screenshot(window, "window-keys-remove-question.png");
    keys(window, "Return");
    EXPECT_TRUE(file_says(settings / "transfers.json", [](const std::string& text) {
        return text.find("newest.iso") == std::string::npos &&
               text.find("older.iso") != std::string::npos;
    })) << testing::file_text(settings / "transfers.json");
    screenshot(window, "window-keys-removed.png");
    const pid_t pid = started.back();
    EXPECT_EQ(close_and_wait(window, pid), 0) << still_running(pid);
}

TEST_F(SeededWindow, APastedLinkStartedByKeysPausesWhenTheUserQuitsWhileItRuns) {
    auto server = test_support::must_start();
    ASSERT_TRUE(server);
    for (const auto& [name, value] : server->env(home / "worker"))
        if (name != "HOME") more_env += name + "=" + sh_quoted(value) + " ";
    // A download the server sends at 1 MB/s: it runs for most of a minute.
    const fs::path source = home / "served" / "film.mkv";
    fs::create_directories(source.parent_path());
    testing::put_file(source, std::string(48 * 1000 * 1000, 'v'));
    testserver::TransferSpec spec;
    spec.path = source;
    spec.max_rate = 1'000'000;
    const auto ticket = server->issue(spec);
    seed({});
    std::string window = start_window("quit.log");
    ASSERT_FALSE(window.empty());

    // Tab past Settings to the paste bar, type the link, Return opens it.
    keys(window, "Tab Tab");
    auto [typed, trc] = shell(env() + "xdotool type --delay 2 " + sh_quoted(ticket.link()));
    ASSERT_EQ(trc, 0) << typed;
    // The card is as bright as the empty page, but far more colourful. With
    // every core busy the page took from 2 s to over 30 s to draw it.
    const int empty = settled_colours(window);
    keys(window, "Return");
    const bool drawn = test_time::eventually([&] { return colours(window) > empty + 300; }, 90s);
    screenshot(window, "window-quit-offer.png");
    ASSERT_TRUE(drawn) << "no offer card came";
    // The card's last button, Download, is just before the paste bar.
    keys(window, "shift+Tab Return");
    ASSERT_TRUE(file_says(
        settings / "transfers.json",
        [](const std::string& text) { return text.find("\"running\"") != std::string::npos; }))
        << testing::file_text(settings / "transfers.json") << testing::file_text(home / "quit.log");
    screenshot(window, "window-quit-running.png");

    // The window's close button while it runs: the quit question, whose
    // focus is on Keep running; Tab reaches Pause and quit.
    const double running = brightness(window);
    close_window(window);
    ASSERT_TRUE(brightness_until(window, [&](double b) { return b < running - 0.05; }))
        << "no question was asked";
    screenshot(window, "window-quit-question.png");
    const auto asked = std::chrono::steady_clock::now();
    keys(window, "Tab Return");
    EXPECT_EQ(wait_exit(started.back()), 0) << testing::file_text(home / "quit.log");
    std::printf("[ quit    ] the program ended %.1f s after Pause and quit\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    const std::string saved = testing::file_text(settings / "transfers.json");
    EXPECT_NE(saved.find("\"paused\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"running\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("film.mkv"), std::string::npos) << saved;
    bool stop_logged = false;
    for (const auto& r : server->https().requests()) stop_logged |= r.path.ends_with("/stop");
    EXPECT_TRUE(stop_logged);
}

// A send to a drop box whose server takes its time to confirm: the program
// ended while it waits comes back with the send unconfirmed, never delivered.
TEST_F(SeededWindow, APortalSendCutOffWhileFinishingIsNotReadBackAsDelivered) {
    auto server = test_support::must_start();
    ASSERT_TRUE(server);
    for (const auto& [name, value] : server->env(home / "worker"))
        if (name != "HOME") more_env += name + "=" + sh_quoted(value) + " ";
    auto portal = std::make_shared<testserver::ReceivePortal>(home / "portal", &server->transfer(),
                                                              server->https().port());
    server->https().add_responder(
        [portal](const testserver::ReceivedRequest& r) { return portal->answer(r); });
    testserver::DropBox box;
    box.slow_finish = true;
    const std::string code = portal->add_box(box);
    const fs::path file = home / "invoice.pdf";
    testing::put_file(file, std::string(200'000, 'i'));
    seed({});

    start(sh_quoted(testing::handoff_link("127.0.0.1", code, server->https().port())),
          home / "portal.log");
    std::string window = wait_for_window();
    ASSERT_FALSE(window.empty()) << testing::file_text(home / "portal.log");
    ASSERT_TRUE(wait_for_page(window));
    auto asked = [&](std::string_view endpoint) {
        return test_time::eventually(
            [&] {
                for (const auto& r : server->https().requests())
                    if (r.path == std::string(testserver::kPortalPrefix) + std::string(endpoint))
                        return true;
                return false;
            },
            60s);
    };
    ASSERT_TRUE(asked("redeem"));
    screenshot(window, "window-portal-ready.png");

    // Past Settings to Choose files; the file chooser takes a typed path.
    constexpr uint32_t kPrimary = 0x1f4fd1;  // the light theme's
    constexpr long kButtonPixels = 2000;
    const long unlit = pixels_of(window, kPrimary);
    ASSERT_GE(unlit, 0);
    keys(window, "Tab Tab Return");
    auto [chooser, crc] =
        shell(env() + "xdotool search --sync --onlyvisible --name '^Choose files to send$'");
    ASSERT_EQ(crc, 0) << chooser;
    chooser = chooser.substr(0, chooser.find('\n'));
    auto [typed, trc] = shell(env() + "xdotool windowfocus --sync " + chooser +
                              " key --delay 200 ctrl+l type --delay 2 " + sh_quoted(file.string()));
    ASSERT_EQ(trc, 0) << typed;
    auto [chose, chrc] = shell(env() + "xdotool key --delay 300 Return");
    ASSERT_EQ(chrc, 0) << chose;
    // The chooser takes a moment to close after its Return; keys typed
    // before it is gone do not reach the card.
    ASSERT_TRUE(test_time::eventually(
        [&] {
            return shell(env() + "xdotool search --onlyvisible --name '^Choose files to send$'")
                       .second == 1;
        },
        30s))
        << "the chooser stayed open";
    // The card lists the file, and its Send button, pale until then, lights
    // up: a block of the page's primary colour, as large as the button.
    ASSERT_TRUE(test_time::eventually(
        [&] { return pixels_of(window, kPrimary) > unlit + kButtonPixels; }, 30s))
        << pixels_of(window, kPrimary) << " pixels of the primary colour, " << unlit
        << " before a file was chosen";
    screenshot(window, "window-portal-chosen.png");
    // From the chooser's button on: Folder, Cancel, then Send.
    keys(window, "Tab Tab Tab Return");
    ASSERT_TRUE(asked("finish")) << testing::file_text(home / "portal.log");
    screenshot(window, "window-portal-finishing.png");

    // The program ends while the server has not answered the finish.
    ::kill(-started.back(), SIGKILL);
    wait_exit(started.back());
    auto state = load_state(Store{settings, nullptr}, testing::kProgram, home / "Downloads", {});
    auto lock = state->lock();
    ASSERT_EQ(lock->jobs.size(), 1u) << testing::file_text(settings / "transfers.json");
    const Job& job = *lock->jobs[0];
    ASSERT_TRUE(job.receive);
    EXPECT_EQ(job.receive->stage, "done");
    EXPECT_EQ(job.message,
              "The files are across, but the server did not confirm them: Vantoro "
              "Desktop was closed before the server answered.")
        << testing::file_text(settings / "transfers.json");
}

}  // namespace
}  // namespace vantoro::desktop
