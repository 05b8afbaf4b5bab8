#pragma once
// Running the outside programs tests need (openssl, tinyproxy).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

// Runs a program to its end with its output going to `log`; fails unless it
// exits with 0 (the error names the program and holds its output).
Result<void> run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A program left running in the background; stopped when dropped.
class ChildProcess {
  public:
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                      const std::filesystem::path& log);
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    void stop();
    // Sends `signal` and waits for the program to end; its wait status.
    int terminate(int signal);

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<uint16_t> free_loopback_port();

// Waits until something accepts connections on 127.0.0.1:port.
Result<void> wait_for_listener(uint16_t port, int timeout_ms);

}  // namespace vantoro::testserver
