#pragma once
// A session bus of the test's own that ends with it. It starts no services:
// activated ones (the accessibility bus and its registry) would be started
// detached from the test with the test runner's environment, outlive it, and
// be shared by every window test running at the same time through one
// socket in the user's cache folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantoro::desktop::testing {

class SessionBus {
  public:
    // Starts dbus-daemon with its socket in `folder`; the address is empty
    // when it could not start.
    explicit SessionBus(const std::filesystem::path& folder) {
        const auto config = folder / "session.conf";
        std::filesystem::create_directories(folder / "services");
        std::ofstream(config)
            << "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:tmpdir=" << folder.string() << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <servicedir>" << (folder / "services").string() << "</servicedir>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], 3);
            ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
                     "--print-address=3", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
    }
    ~SessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace vantoro::desktop::testing
