/*
 * Starts child programs with their output appended to a log file, waits for or stops them, and
 * helps a caller find a loopback port and wait until something listens on it. One spawning helper
 * serves both run_program, which blocks until the exit, and ChildProcess, which keeps the pid. A
 * ChildProcess holds a running child's pid or -1, and reaping the child sets it back to -1, so a
 * later stop or the destructor does nothing.
 */
#include "vantoro/testserver/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "vantoro/util/platform/file.hpp"

extern char** environ;

namespace vantoro::testserver {

namespace {

Result<pid_t> start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    // Appending keeps what earlier runs wrote. O_CLOEXEC drops this descriptor at exec, while the
    // dup2 copies on 1 and 2 stay open in the child.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail_os("cannot open " + log.string(), errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so rc goes into the failure.
    // argv must hold at least the program name.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (rc != 0) return fail_os("cannot start " + argv[0], rc);
    return pid;
}

std::string read_text(const std::filesystem::path& path) {
    return read_whole_file(path).value_or(std::string());
}

}  // namespace

Result<void> run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_t pid = VT_TRY(start(argv, log));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail_os("waitpid", errno);
    }
    // Death by a signal fails as a non-zero exit does. The message carries the whole log,
    // including text appended by earlier runs.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(argv[0] + " failed: " + read_text(log));
    }
    return {};
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const std::filesystem::path& log) {
    pid_t pid = VT_TRY(start(argv, log));
    return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, or its pid would be lost and nobody would reap
        // it.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 rounds of 10 ms give the child about two seconds to end after SIGTERM; then SIGKILL
    // follows.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProcess::terminate(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // This is the raw wait status, not the exit code: on Linux, exit code 3 comes back as 768.
    return status;
}

Result<uint16_t> free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_os("socket", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        return fail_os("cannot find a free port", err);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

Result<void> wait_for_listener(uint16_t port, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc == 0) return {};
        // The deadline is tested after an attempt, so even a timeout of 0 tries once.
        if (std::chrono::steady_clock::now() > until) {
            return fail("nothing listens on port " + std::to_string(port));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vantoro::testserver
