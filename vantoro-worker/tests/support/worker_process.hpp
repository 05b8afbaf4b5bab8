#pragma once
// Runs the program's worker mode as the window process does: all three
// standard streams piped, the job written and closed, both outputs read
// until the child ends or the test's own deadline passes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vantoro::desktop::test_support {

inline std::string worker_program() {
    return VANTORO_DESKTOP_PROGRAM;
}

struct WorkerRun {
    int exit_code = -1;  // -1: killed by a signal or ran past the deadline
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct WorkerCall {
    std::string input;
    std::vector<std::string> args{"--transfer-worker"};
    std::map<std::string, std::string> env;  // set on top of this process's environment
    std::vector<std::string> unset_env;
    std::string cwd;                    // the folder the child starts in; empty: this process's
    bool close_stdout_at_once = false;  // the reader goes away before the outcome
    std::chrono::seconds deadline{60};
    // Called with the child's pid and what standard error has shown so far,
    // whenever more arrives; answering true sends the child `kill_signal`.
    std::function<bool(const std::string& err)> kill_when;
    int kill_signal = SIGKILL;
};

inline WorkerRun run_worker(const WorkerCall& call) {
    WorkerRun run;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!call.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, call.cwd.c_str());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : call.unset_env) env.erase(name);
    for (const auto& [k, v] : call.env) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{worker_program()};
    argv_text.insert(argv_text.end(), call.args.begin(), call.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    if (call.close_stdout_at_once) {
        ::close(out[0]);
        out[0] = -1;
    }
    // The job is small: one write before the pipe fills, then end of input.
    size_t written = 0;
    while (written < call.input.size()) {
        const ssize_t n = ::write(in[1], call.input.data() + written, call.input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(in[1]);

    const auto until = std::chrono::steady_clock::now() + call.deadline;
    bool killed = false;
    while (out[0] >= 0 || err[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 200))) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[k].fd);
                (k == 0 ? out[0] : err[0]) = -1;
                continue;
            }
            (k == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            if (k == 1 && call.kill_when && !killed && call.kill_when(run.err)) {
                ::kill(pid, call.kill_signal);
                killed = true;
            }
        }
    }
    if (out[0] >= 0) ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    if (run.timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace vantoro::desktop::test_support
