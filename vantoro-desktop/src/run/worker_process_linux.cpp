#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vantoro/desktop/run/worker_process.hpp"
#include "vantoro/util/thread.hpp"

extern char** environ;

namespace vantoro::desktop {

namespace {

// Through the system calls: this C library's header lacks C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signal_pidfd(int fd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// True once the process behind the pidfd has ended (reaped or not).
bool ended(int pidfd, int wait_ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_after_fork(pid_t parent, int in, int out, int err, int report,
                                   char* const* argv) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Move every pipe end out of the way of 0..2 first, then wire the pipes:
    // a window started with a standard stream closed got pipe ends among
    // 0..2, and dup2 of a descriptor onto itself would keep its close-on-exec.
    int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (rep < 0 || in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
        int e = errno;
        (void)!::write(rep >= 0 ? rep : report, &e, sizeof e);
        ::_exit(127);
    }
    // Everything else goes: descriptors other threads opened without
    // O_CLOEXEC must not leak into the worker.
    int keep = rep;
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    ::execve(argv[0], argv, environ);
    int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(text.size() + 1);
    for (auto& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, rep[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err, rep}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
        ::pipe2(rep, O_CLOEXEC)) {
        int e = errno;
        close_all();
        return fail_os(e);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        return fail_os(e);
    }
    if (pid == 0) child_after_fork(parent, in[0], out[1], err[1], rep[1], argv.data());

    // Also from here, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(rep[1]);
    std::unique_ptr<WorkerProcess> p(new WorkerProcess());
    p->pid_ = pid;
    p->in_ = in[1];
    p->out_ = out[0];
    p->err_ = err[0];
    p->pidfd_ = open_pidfd(pid);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(rep[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(rep[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        p->wait();
        return fail_os(child_errno);
    }
    return p;
}

WorkerProcess::~WorkerProcess() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (!reaped_ && pid_ > 0) {
        kill();
        wait();
    }
    close_fd(pidfd_);
}

void WorkerProcess::terminate() {
    if (reaped_ || pid_ <= 0) return;
    // Not reaped yet, so the group id still names this child's group.
    ::kill(-pid_, SIGTERM);
    if (pidfd_ < 0) return;
    int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    auto stopper = spawn_named("vantoro-kill", [fd] {
        if (!ended(fd, kKillAfterMs)) signal_pidfd(fd, SIGKILL);
        ::close(fd);
    });
    if (stopper)
        stopper->detach();
    else
        ::close(fd);
}

void WorkerProcess::kill() {
    if (reaped_ || pid_ <= 0) return;
    if (pidfd_ >= 0)
        signal_pidfd(pidfd_, SIGKILL);
    else
        ::kill(pid_, SIGKILL);
}

void WorkerProcess::wait() {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::string read_fd_to_end(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace vantoro::desktop
