#pragma once
// An X server of the test's own on a display number it picks itself, so
// tests that run at the same time never share one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/line_daemon.hpp"

namespace vantoro::desktop::testing {

class Xvfb {
  public:
    // Starts Xvfb and waits until it names its display and takes a client;
    // empty when it could not (the server fails when the pipe closes before
    // its line is whole). It does not reset itself each time its last
    // client leaves: the tests' programs and helpers come and go, and each
    // should meet the server as the one before left it.
    Xvfb()
        : server_({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset"},
                  true) {
        if (!server_.line().empty()) display_ = ":" + server_.line();
        if (!display_.empty() && !takes_clients()) display_.clear();
    }

    const std::string& display() const { return display_; }

    // Whether a client can open the display, tried for up to `limit`: a
    // server that has named its display has been seen to refuse the first
    // client under load, and a program that meets that refusal ends at once.
    bool takes_clients(std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (client_opens()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

  private:
    bool client_opens() const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = "xdpyinfo", flag = "-display", display = display_;
        char* argv[] = {program.data(), flag.data(), display.data(), nullptr};
        pid_t pid = -1;
        const int failed = ::posix_spawnp(&pid, "xdpyinfo", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    LineDaemon server_;
    std::string display_;
};

}  // namespace vantoro::desktop::testing
