// Downloads under a speed limit, as the window runs them: the real worker
// program against the loopback test server on UDP, TCP and HTTPS, at each
// limit a fresh run, a continued run (the first one paused), a run continued
// with one lane more and one continued with two lanes fewer, as a lane change
// on the card restarts the worker ("lanes +1": from --lanes to one more;
// "lanes -2": from there to one fewer than --lanes). Each run is paused after a few seconds.
// What the worker wrote to its part file is read from /proc/<pid>/io every
// 50 ms; the table gives, against the limit, the first second after the
// first byte and every 2-second window after the first (the highest, the
// lowest and the mean), with the worker's processor time.
//
//   vantoro-bench-rate_limit [--program PATH] [--limits 100,400,1000]
//       [--routes udp,tcp,https] [--seconds 6] [--lanes 4] [--dir DIR]
//
// --program runs another build's worker (its test server stays this one's).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pseudo_random_file.hpp"
#include "support/worker_server.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Bytes the process has written through write calls so far (its part file,
// a few lines of progress and its resume records); nothing once it is gone.
std::optional<uint64_t> written_by(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return std::nullopt;
}

struct Sample {
    double t = 0;  // seconds since the worker started
    uint64_t bytes = 0;
};

struct RunFigures {
    bool started = false;  // data arrived
    double first_second = 0;
    double window_max = 0;
    double window_min = 0;
    double window_mean = 0;
    int windows = 0;
    double cpu_s = 0;
    int exit_code = -1;
};

// The written count at time t, read linearly between samples.
double bytes_at(const std::vector<Sample>& s, double t) {
    if (t <= s.front().t) return static_cast<double>(s.front().bytes);
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i].t < t) continue;
        const double f = (t - s[i - 1].t) / (s[i].t - s[i - 1].t);
        return static_cast<double>(s[i - 1].bytes) +
               f * (static_cast<double>(s[i].bytes) - static_cast<double>(s[i - 1].bytes));
    }
    return static_cast<double>(s.back().bytes);
}

// Runs the worker on `job` for `seconds` after its first data, then pauses
// it as the window does (SIGTERM) and waits for its end.
RunFigures run_paused(const std::string& program, const WorkerJob& job,
                      const std::map<std::string, std::string>& env_extra, double seconds,
                      double limit_bytes_per_s) {
    RunFigures fig;
    int in[2];
    if (::pipe2(in, O_CLOEXEC)) return fig;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env_extra) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    std::string mode = "--transfer-worker";
    char* argv[] = {prog.data(), mode.data(), nullptr};
    pid_t pid = -1;
    const auto t_start = Clock::now();
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return fig;
    }
    const std::string text = worker_job_to_json(job);
    if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
    ::close(in[1]);

    std::vector<Sample> samples;
    const uint64_t base = written_by(pid).value_or(0);
    std::optional<double> first;  // when data began to arrive
    int status = 0;
    rusage ru{};
    bool ended = false;
    bool paused = false;
    double paused_at = 0;
    for (;;) {
        const pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
        if (w == pid) {
            ended = true;
            break;
        }
        const double t = seconds_between(t_start, Clock::now());
        if (!paused) {
            const auto b = written_by(pid);
            if (b) {
                const uint64_t got = *b - base;
                samples.push_back({t, got});
                if (!first && got >= (256u << 10)) first = t;
                if (first && t - *first >= seconds) {
                    ::kill(pid, SIGTERM);
                    paused = true;
                    paused_at = t;
                }
            }
        }
        if (paused && t - paused_at > 15) ::kill(pid, SIGKILL);
        if (!paused && t > 120) {
            ::kill(pid, SIGTERM);
            paused = true;
            paused_at = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) ::wait4(pid, &status, 0, &ru);
    fig.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto secs = [](const timeval& v) { return static_cast<double>(v.tv_sec) + v.tv_usec / 1e6; };
    fig.cpu_s = secs(ru.ru_utime) + secs(ru.ru_stime);
    if (!first || samples.size() < 2) return fig;
    fig.started = true;
    const double t0 = *first;
    const double end = samples.back().t;
    fig.first_second = (bytes_at(samples, t0 + 1) - bytes_at(samples, t0)) / limit_bytes_per_s;
    double sum = 0;
    fig.window_min = 1e9;
    for (double a = t0 + 2; a + 2 <= end + 1e-9; a += 0.05) {
        const double r = (bytes_at(samples, a + 2) - bytes_at(samples, a)) / 2 / limit_bytes_per_s;
        fig.window_max = std::max(fig.window_max, r);
        fig.window_min = std::min(fig.window_min, r);
        sum += r;
        ++fig.windows;
    }
    if (fig.windows)
        fig.window_mean = sum / fig.windows;
    else
        fig.window_min = 0;
    return fig;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = worker_program();
    std::vector<std::string> limits = {"100", "400", "1000"};
    std::vector<std::string> routes = {"udp", "tcp", "https"};
    double seconds = 6;
    uint8_t lanes = 4;
    fs::path dir = fs::temp_directory_path() / "vantoro-bench-rate-limit";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--program")
            program = value;
        else if (flag == "--limits")
            limits = split(value);
        else if (flag == "--routes")
            routes = split(value);
        else if (flag == "--seconds")
            seconds = std::stod(value);
        else if (flag == "--lanes")
            lanes = static_cast<uint8_t>(std::stoul(value));
        else if (flag == "--dir")
            dir = value;
    }
    uint64_t top = 0;
    for (const auto& l : limits) top = std::max<uint64_t>(top, std::stoull(l));
    // Four runs of `seconds` each at the highest limit, and room to spare.
    const uint64_t size =
        (top * 1'000'000 / 8 * static_cast<uint64_t>(4 * seconds + 8)) >> 20 << 20;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path source = dir / "limited.bin";
    if (!bench::write_pseudo_random_file(source, size, 7)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }

    WorkerServerOptions options;
    options.ticket_api = true;
    options.capabilities = {"ticket-https"};
    auto server = WorkerServer::start(options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
        return 1;
    }
    std::printf("speed-limited downloads on loopback, worker %s, %u processors, load %s\n",
                program.c_str(), std::thread::hardware_concurrency(),
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string a;
                    in >> a;
                    return a;
                }()
                    .c_str());
    std::printf(
        "achieved / limit: the first second after the first byte, and the 2-second windows "
        "after the first (every 50 ms) of a %.0f s run\n",
        seconds);
    std::printf("%-6s %6s  %-12s %8s %8s %8s %8s %5s %7s\n", "route", "Mbit/s", "run", "first s",
                "max 2s", "min 2s", "mean 2s", "exit", "cpu s");

    struct Phase {
        const char* name;
        bool continuing;
        int lane_change;
    };
    const Phase phases[] = {
        {"fresh", false, 0}, {"continued", true, 0}, {"lanes +1", true, 1}, {"lanes -2", true, -1}};
    int n = 0;
    for (const auto& limit_text : limits) {
        const uint64_t mbps = std::stoull(limit_text);
        const double limit_bytes = static_cast<double>(mbps) * 1e6 / 8;
        for (const auto& route : routes) {
            testserver::TransferSpec spec;
            spec.path = source;
            const auto ticket = (*server)->issue(spec);
            const fs::path local = dir / ("got-" + std::to_string(++n));
            const fs::path home = dir / ("home-" + std::to_string(n));
            fs::create_directories(local);
            for (const Phase& phase : phases) {
                WorkerJob job;
                job.ticket = ticket.link();
                job.local = local.string();
                job.transport = route;
                job.max_rate_bps = mbps * 1'000'000;
                job.lanes = static_cast<uint8_t>(lanes + phase.lane_change);
                job.continuing = phase.continuing;
                if (phase.continuing) job.carried_bps = mbps * 1'000'000;
                const RunFigures f =
                    run_paused(program, job, (*server)->env(home), seconds, limit_bytes);
                if (!f.started) {
                    std::printf("%-6s %6llu  %-12s no data (exit %d)\n", route.c_str(),
                                static_cast<unsigned long long>(mbps), phase.name, f.exit_code);
                    continue;
                }
                std::printf("%-6s %6llu  %-12s %7.2fx %7.2fx %7.2fx %7.2fx %5d %7.2f\n",
                            route.c_str(), static_cast<unsigned long long>(mbps), phase.name,
                            f.first_second, f.window_max, f.window_min, f.window_mean, f.exit_code,
                            f.cpu_s);
                std::fflush(stdout);
            }
            fs::remove_all(local);
            fs::remove_all(home);
        }
    }
    fs::remove_all(dir);
    return 0;
}
