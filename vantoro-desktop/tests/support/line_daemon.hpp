#pragma once
// A helper program of the test's own that prints one line on descriptor 3
// once it is ready (its display number or bus address), runs until the test
// ends, and is stopped and reaped with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vantoro::desktop::testing {

class LineDaemon {
  public:
    // Starts `argv`; `line()` is empty when it could not start or ended before
    // its line was whole. `quiet` sends its own output to /dev/null.
    LineDaemon(const std::vector<std::string>& argv, bool quiet) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (args.size() < 2 || ::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // It ends with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], 3);
            if (quiet) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The line can come in more than one write.
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
        ::close(fds[0]);
    }
    ~LineDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LineDaemon(const LineDaemon&) = delete;
    LineDaemon& operator=(const LineDaemon&) = delete;

    const std::string& line() const { return line_; }

  private:
    pid_t pid_ = -1;
    std::string line_;
};

}  // namespace vantoro::desktop::testing
