#pragma once
// The real program under an X server and a session bus of the test's own,
// with its home and XDG folders in a temporary folder: starting it, finding
// its window, looking at it and closing it as a window manager would.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "jobs_fixture.hpp"
#include "link_fixture.hpp"
#include "support/session_bus.hpp"
#include "support/xvfb.hpp"
#include "vantoro/testserver/https_server.hpp"
#include "vantoro/testserver/pki.hpp"

namespace vantoro::desktop::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kProgram = VANTORO_DESKTOP_PROGRAM;

inline Xvfb* x_server = nullptr;
inline SessionBus* session_bus = nullptr;
inline std::filesystem::path* bus_folder = nullptr;

inline std::string sh_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ProgramTest : ::testing::Test {
    static void SetUpTestSuite() {
        x_server = new Xvfb();
        ASSERT_FALSE(x_server->display().empty()) << "Xvfb did not start";
        bus_folder = new fs::path(scratch_folder());
        session_bus = new SessionBus(*bus_folder);
        ASSERT_FALSE(session_bus->address().empty()) << "dbus-daemon did not start";
    }
    static void TearDownTestSuite() {
        delete session_bus;
        session_bus = nullptr;
        if (bus_folder) fs::remove_all(*bus_folder);
        delete bus_folder;
        bus_folder = nullptr;
        delete x_server;
        x_server = nullptr;
    }

    fs::path home = scratch_folder();
    std::string more_env;               // "NAME=value " pairs for the program's next starts
    std::vector<pid_t> started;         // programs not yet seen to end
    std::vector<pid_t> program_groups;  // every program's process group
    testserver::TestPki pki;
    testserver::CertFiles authority;

    // A loopback server whose certificate the program trusts through
    // SSL_CERT_FILE, as it would trust a public one.
    std::unique_ptr<testserver::HttpsServer> https_server() {
        if (authority.cert.empty()) {
            testserver::CertOptions ca;
            ca.common_name = "Vantoro Window Test CA";
            ca.alt_names = {};
            ca.authority = true;
            authority = *pki.issue("ca", ca);
        }
        testserver::CertOptions leaf;
        leaf.issuer = &authority;
        auto files = pki.issue("server" + std::to_string(++servers_made), leaf);
        auto server = testserver::HttpsServer::start(files->cert, files->key);
        return server ? std::move(*server) : nullptr;
    }
    int servers_made = 0;

    // A download link whose server is `server`.
    static std::string ticket_link(const testserver::HttpsServer& server, std::string name) {
        engine::Ticket t = download_ticket(std::move(name), "127.0.0.1");
        t.w = server.port();
        return link_for(t);
    }

    // Whether the server was asked for its version before the deadline.
    static bool probed(const testserver::HttpsServer& server) {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& r : server.requests())
                if (r.path == "/api/v1/version") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Everything the test started goes with it: the programs with the web
    // processes and workers they started, and whatever a helper left behind
    // (a program that `gio open` started, say).
    ~ProgramTest() override {
        for (pid_t group : program_groups) ::kill(-group, SIGKILL);
        for (pid_t group : helper_groups) ::kill(-group, SIGKILL);
        for (pid_t group : started) ::waitpid(group, nullptr, 0);
        fs::remove_all(home);
    }

    std::string env(bool display = true) const {
        std::string e = "env -u DISPLAY HOME=" + sh_quoted(home.string()) +
                        " XDG_CONFIG_HOME=" + sh_quoted((home / "config").string()) +
                        " XDG_DATA_HOME=" + sh_quoted((home / "data").string()) +
                        " XDG_CACHE_HOME=" + sh_quoted((home / "cache").string()) +
                        " XDG_RUNTIME_DIR=" + sh_quoted((home / "run").string()) +
                        " DBUS_SESSION_BUS_ADDRESS=" + sh_quoted(session_bus->address()) +
                        " GDK_BACKEND=x11 NO_AT_BRIDGE=1";
        if (!authority.cert.empty()) e += " SSL_CERT_FILE=" + sh_quoted(authority.cert.string());
        if (display) e += " DISPLAY=" + x_server->display();
        return e + " " + more_env;
    }

    // Runs a shell command line in a process group of its own; its output
    // (standard output and error) and status, -1 when it ran past the limit.
    // No helper (xdotool, xprop, import, gio, a second start of the program)
    // may hold the test beyond its limit: the whole group is ended then. The
    // output goes through a file, so a process that outlives the command
    // with its output open cannot keep the test waiting for the end of it.
    std::pair<std::string, int> shell(const std::string& command,
                                      std::chrono::seconds limit = kHelperLimit) {
        const fs::path out_file = home / ("helper-" + std::to_string(++helpers_run) + ".out");
        const std::string line = "timeout -k 5 " + std::to_string(limit.count()) + " sh -c " +
                                 sh_quoted(command) + " >" + sh_quoted(out_file.string()) + " 2>&1";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return {"fork failed", -1};
        ::setpgid(pid, pid);
        helper_groups.push_back(pid);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit + 10s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::string out = testing::file_text(out_file);
        fs::remove(out_file);
        const bool ended = status != -1 && WIFEXITED(status);
        // timeout's own status when it had to end the command.
        if (ended && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
            return {out + "[ended after " + std::to_string(limit.count()) + " s]", -1};
        return {out, ended ? WEXITSTATUS(status) : -1};
    }
    static constexpr std::chrono::seconds kHelperLimit{30};
    int helpers_run = 0;
    std::vector<pid_t> helper_groups;

    // Starts the program with its standard error in a file; its pid.
    pid_t start(const std::string& args, const fs::path& log) {
        last_start = {args, log};
        EXPECT_TRUE(x_server->takes_clients()) << x_server->display() << " takes no client";
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            std::string line = "exec " + env() + sh_quoted(kProgram) + " " + args + " 2>" +
                               sh_quoted(log.string()) + " >/dev/null";
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        started.push_back(pid);
        program_groups.push_back(pid);
        return pid;
    }

    // The program's window, once it is shown; empty after the deadline, or
    // at once when every program started has ended without one.
    std::string wait_for_window() {
        auto end = std::chrono::steady_clock::now() + 60s;
        int restarts = 0;
        while (std::chrono::steady_clock::now() < end) {
            auto [out, rc] =
                shell(env() + "xdotool search --onlyvisible --name '^Vantoro Desktop$'");
            if (rc == 0 && !out.empty()) return out.substr(0, out.find('\n'));
            if (!started.empty() && std::ranges::all_of(started, has_ended)) {
                if (restarts < 2 && started_again_after_no_display()) {
                    ++restarts;
                    continue;
                }
                return {};
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // A start whose program was turned away by the X server ("cannot open
    // display") although the server had just taken a client was seen about
    // once in a hundred starts under load. Such a program is started again
    // with the same arguments, the test says so, and calls made with the
    // first pid reach the new one (`current`).
    bool started_again_after_no_display() {
        const pid_t old = started.back();
        const std::string log = file_text(last_start.second);
        if (log.find("cannot open display") == std::string::npos) return false;
        wait_exit(old);
        std::printf("[ display ] the program could not open %s; starting it again: %s\n",
                    x_server->display().c_str(), log.c_str());
        replaced[old] = start(last_start.first, last_start.second);
        return true;
    }
    pid_t current(pid_t pid) const {
        for (auto it = replaced.find(pid); it != replaced.end(); it = replaced.find(pid))
            pid = it->second;
        return pid;
    }
    std::pair<std::string, fs::path> last_start;
    std::map<pid_t, pid_t> replaced;  // a program turned away -> the one started instead

    // Whether `pid` has ended, leaving it to be reaped by `wait_exit`.
    static bool has_ended(pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    size_t window_count() {
        auto [out, rc] = shell(env() + "xdotool search --onlyvisible --name '^Vantoro Desktop$'");
        return rc == 0 ? std::count(out.begin(), out.end(), '\n') : 0;
    }

    // The exit status once the process ends; -1 after the deadline.
    int wait_exit(pid_t pid, std::chrono::seconds limit = 30s) {
        pid = current(pid);
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(started, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    // Waits until the page has drawn its first state: a fresh home shows the
    // welcome dialog over the empty list in the page's own fonts, far more
    // colours than the frame the document draws before its scripts run.
    bool wait_for_page(const std::string& window) {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            auto [colours, rc] =
                shell(env() + "import -window " + window + " png:- | identify -format %k -");
            if (rc == 0 && std::atoi(colours.c_str()) > 800) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Where a program that should have ended stands: its windows and each
    // thread's state and wait channel, with the threads' stacks and the
    // toolkit's grab when gdb is there to read them.
    std::string still_running(pid_t pid) {
        pid = current(pid);
        std::string out = std::to_string(window_count()) + " window(s) shown;";
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            const std::string stat = file_text(task.path() / "stat");
            const size_t close = stat.rfind(')');
            const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
            out += " " + task.path().filename().string() + ":" + file_text(task.path() / "comm");
            if (!out.empty() && out.back() == '\n') out.pop_back();
            out += "[" + state + " " + file_text(task.path() / "wchan") + "]";
        }
        auto [stacks, rc] = shell("command -v gdb >/dev/null && gdb -p " + std::to_string(pid) +
                                      " -batch -ex 'thread apply all bt 10'"
                                      " -ex 'print (void*)gtk_grab_get_current()' 2>&1 |"
                                      " grep -E '^(Thread|#|\\$)'",
                                  60s);
        return out + "\n" + stacks;
    }

    // Closes the window and waits for `pid` to end; its exit status, or -1.
    // The close is sent once: a close the program does not take is its fault.
    int close_and_wait(const std::string& window, pid_t pid) {
        close_window(window);
        return wait_exit(pid, 60s);
    }

    void close_window(const std::string& window) {
        auto [out, rc] =
            shell("/usr/bin/python3 " +
                  sh_quoted(std::string(VANTORO_SOURCE_TESTS) + "/support/close_window.py") + " " +
                  x_server->display() + " " + window);
        ASSERT_EQ(rc, 0) << out;
    }
};

}  // namespace vantoro::desktop::testing
