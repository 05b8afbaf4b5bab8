// The worker runner against small scripted stand-ins of the worker: what the
// real worker never prints, and how the child process is set up and ended.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/run/apply_outcome.hpp"
#include "vantoro/desktop/run/run_worker.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/stop.hpp"
#include "vantoro/desktop/run/worker_process.hpp"
#include "vantoro/testserver/pki.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::desktop {
namespace {

using testing::file_text;
using testing::make_job;
using testing::put_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOk =
    R"({"ok":true,"verified":true,"blake3":"ab","bytes":5,"resumed_bytes":0,"reused_bytes":0,"seconds":1.0,"error":null,"no_answer":false})";

TEST(FindOutcome, FirstLineThatHoldsOnlyAnOutcome) {
    const std::string no_seconds =
        R"({"ok":true,"verified":null,"bytes":5,"resumed_bytes":0,"no_answer":false})";
    const std::string failed =
        R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,"reused_bytes":0,"seconds":0.5,"error":"x","no_answer":false})";
    struct Case {
        std::string out;
        std::optional<bool> ok;  // none: no outcome
    };
    const Case cases[] = {
        {"some text\n" + kOk + "\n", true},
        {failed + "\n" + kOk + "\n", false},
        {kOk + " trailing\n" + failed + "\n", false},
        {kOk + " trailing\n", std::nullopt},
        {"  \t" + kOk + "  \r\n", true},
        {no_seconds + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = find_outcome(c.out);
        EXPECT_EQ(o ? std::optional(o->ok) : std::nullopt, c.ok) << c.out;
    }
}

struct Scripted {
    fs::path dir = testing::scratch_folder();
    std::shared_ptr<AppState> state;

    // A worker that runs `body` as a shell script.
    explicit Scripted(const std::string& body) {
        const fs::path script = dir / "worker.sh";
        put_file(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0700);
        state = load_state(Store{}, script, dir, {}, RunnerCalls{start_job});
    }
    ~Scripted() { fs::remove_all(dir); }

    std::shared_ptr<WorkerControl> add_running(uint64_t id = 1) {
        Job j = make_job(id, JobState::Running);
        j.local = dir;
        auto control = std::make_shared<WorkerControl>();
        j.worker_control = control;
        state->lock()->jobs.emplace_back(std::move(j));
        return control;
    }
    Job job(uint64_t id = 1) { return **state->lock()->find_job(id); }
    std::optional<std::string> run(const std::shared_ptr<WorkerControl>& control,
                                   std::vector<fs::path> items = {}) {
        WorkerJob job;
        for (const auto& item : items) job.items.push_back(item.string());
        job.ticket = "ticket-1";
        job.local = dir.string();
        return run_worker(*state, 1, control, std::move(job));
    }
};

TEST(RunWorker, OutcomeAndStandardErrorOfTheChild) {
    // Two outcome lines, the stderr tail, and a partial last line that is
    // never read.
    Scripted ok("cat >/dev/null; printf 'warming up\\n%s\\n%s\\n' '" + kOk + "' '" + kOk +
                "'; printf 'one\\ntwo\\nhalf' >&2");
    auto control = ok.add_running();
    EXPECT_EQ(ok.run(control), "ab");
    EXPECT_EQ(ok.job().state, JobState::Done);

    // No outcome: the tail becomes the details, the partial line left out.
    Scripted none("cat >/dev/null; printf 'one\\ntwo\\nhalf' >&2");
    control = none.add_running();
    EXPECT_EQ(none.run(control), std::nullopt);
    EXPECT_EQ(none.job().state, JobState::Failed);
    EXPECT_EQ(none.job().message, std::string(kStoppedUnexpectedly));
    EXPECT_EQ(none.job().details, "one\ntwo");

    // A worker that never reads a job larger than the pipe holds: the write
    // fails, and this process goes on whatever its SIGPIPE setting.
    Scripted deaf("exit 0");
    control = deaf.add_running();
    deaf.run(control, std::vector<fs::path>(4000, fs::path(std::string(60, 'x'))));
    EXPECT_EQ(deaf.job().state, JobState::Failed);

    // Output that is not UTF-8 holds no outcome.
    Scripted bad("cat >/dev/null; printf '%s\\n\\377\\n' '" + kOk + "'");
    control = bad.add_running();
    EXPECT_EQ(bad.run(control), std::nullopt);
    EXPECT_EQ(bad.job().state, JobState::Failed);
}

TEST(RunWorker, ChildGetsItsJobAloneInItsOwnGroup) {
    // A descriptor this process leaves open without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // The certificates the user added go along as PEM text.
    testserver::TestPki pki;
    testserver::CertOptions ca;
    ca.authority = true;
    auto authority = pki.issue("ca", ca);
    ASSERT_TRUE(authority) << authority.error().to_string();
    Scripted s(
        "cat > \"$0.job\"; echo \"$1\" > \"$0.arg\"; "
        "if [ -e /proc/$$/fd/" +
        std::to_string(leaked) +
        " ]; then echo open; else echo closed; fi > \"$0.fd\"; "
        "cut -d' ' -f5 /proc/$$/stat > \"$0.pgid\"; echo $$ > \"$0.pid\"");
    // After loading, which puts in force what the (empty) folder trusts.
    tls::set_added_certificates({authority->der});
    auto control = s.add_running();
    s.run(control);
    ::close(leaked);
    const fs::path base = s.dir / "worker.sh";
    EXPECT_EQ(file_text(base.string() + ".arg"), "--transfer-worker\n");
    EXPECT_EQ(file_text(base.string() + ".fd"), "closed\n");
    EXPECT_EQ(file_text(base.string() + ".pgid"), file_text(base.string() + ".pid"));
    auto job = read_worker_job(file_text(base.string() + ".job"));
    ASSERT_TRUE(job) << job.error().to_string();
    EXPECT_EQ(job->ticket, "ticket-1");
    EXPECT_EQ(job->local, s.dir.string());
    EXPECT_EQ(job->transport, "auto");
    EXPECT_EQ(job->trusted, tls::write_pem(authority->der));
    tls::set_added_certificates({});
}

TEST(RunWorker, StopsEndTheChild) {
    // A pause recorded while the child starts ends it at once.
    Scripted slow("exec sleep 30");
    auto control = slow.add_running();
    control->stop = StopReason::Pause;
    const auto t0 = std::chrono::steady_clock::now();
    slow.run(control);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(slow.job().state, JobState::Paused);
    EXPECT_EQ(slow.job().message, std::nullopt);

    // A child that ignores SIGTERM is killed a second later.
    Scripted stubborn("trap '' TERM; echo started >&2; while :; do sleep 0.05; done");
    control = stubborn.add_running();
    std::thread stopper([&] {
        while (stubborn.job().phase.empty() && stubborn.job().state == JobState::Running) {
            std::lock_guard lock(control->child_lock);
            if (control->child) break;
        }
        std::this_thread::sleep_for(200ms);
        stop_worker(*control, StopReason::Cancel);
    });
    const auto t1 = std::chrono::steady_clock::now();
    stubborn.run(control);
    const auto took = std::chrono::steady_clock::now() - t1;
    stopper.join();
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(stubborn.job().state, JobState::Cancelled);

    // Without a readable ticket no server is asked: the worker ends at once.
    Scripted unticketed("exec sleep 30");
    control = unticketed.add_running();
    std::thread runner([&] { unticketed.run(control); });
    for (bool stored = false; !stored; std::this_thread::sleep_for(5ms)) {
        std::lock_guard lock(control->child_lock);
        stored = control->child != nullptr;
    }
    const auto t2 = std::chrono::steady_clock::now();
    pause_job(*unticketed.state, 1);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t2, 1s);
    EXPECT_EQ(unticketed.job().state, JobState::Paused);

    // A program that cannot start fails the job with the system's words.
    Scripted missing("");
    missing.state = load_state(Store{}, missing.dir / "absent", missing.dir, {});
    control = missing.add_running();
    missing.run(control);
    EXPECT_EQ(missing.job().state, JobState::Failed);
    EXPECT_TRUE(missing.job().details->starts_with(std::string(kCannotStartProcess)))
        << *missing.job().details;
}

// A stop reaches the worker's whole process group: a child the worker
// started, which holds the pipes open, ends with it.
TEST(RunWorker, StopEndsTheWorkersChildrenToo) {
    Scripted s(
        "cat >/dev/null; sleep 30 & echo $! > \"$0.child.tmp\"; "
        "mv \"$0.child.tmp\" \"$0.child\"; wait");
    const fs::path child_file = s.dir / "worker.sh.child";
    auto control = s.add_running();
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(child_file) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        stop_worker(*control, StopReason::Pause);
    });
    const auto t0 = std::chrono::steady_clock::now();
    s.run(control);
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(took, 10s);
    EXPECT_EQ(s.job().state, JobState::Paused);
    ASSERT_TRUE(fs::exists(child_file));
    const pid_t child = std::stoi(file_text(child_file));
    // Gone, or a zombie about to be reaped by init.
    auto gone = [&] {
        std::string stat = file_text("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone());
}

// A window started with its standard streams closed still hands the worker
// its job and reads its answer: the pipe ends it got as 0..2 are moved.
TEST(WorkerProcess, StandardStreamsClosedInTheWindow) {
    auto dir = testing::scratch_folder();
    const fs::path echo = dir / "echo.sh";
    put_file(echo, "#!/bin/sh\ncat\n");
    ::chmod(echo.c_str(), 0700);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        auto child = WorkerProcess::start(echo, {});
        if (!child) ::_exit(2);
        const int in = (*child)->take_stdin();
        const std::string job = "{\"job\":1}";
        if (::write(in, job.data(), job.size()) != static_cast<ssize_t>(job.size())) ::_exit(3);
        ::close(in);
        const std::string answer = read_fd_to_end((*child)->take_stdout());
        (*child)->wait();
        ::_exit(answer == job ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(dir);
}

// Run in a child process by the test below (only there): a host program
// running one job.
TEST(RunHost, DISABLED_RunsAJobUntilKilled) {
    const char* script = std::getenv("VANTORO_TEST_HOST_WORKER");
    if (!script) GTEST_SKIP() << "runs only as the host of HostKilledLeavesNoWorker";
    auto state = load_state(Store{}, script, "/tmp", {}, RunnerCalls{start_job});
    Job j = make_job(1, JobState::Running);
    auto control = std::make_shared<WorkerControl>();
    j.worker_control = control;
    state->lock()->jobs.emplace_back(std::move(j));
    start_job(state, 1, control, 0, false);
    std::this_thread::sleep_for(60s);
}

TEST(RunWorker, HostKilledLeavesNoWorker) {
    Scripted s("echo $$ > \"$0.pid.tmp\"; mv \"$0.pid.tmp\" \"$0.pid\"; exec sleep 30");
    const fs::path pid_file = s.dir / "worker.sh.pid";
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ::setenv("VANTORO_TEST_HOST_WORKER", (s.dir / "worker.sh").c_str(), 1);
        ::execl("/proc/self/exe", "host", "--gtest_filter=RunHost.DISABLED_RunsAJobUntilKilled",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t worker = std::stoi(file_text(pid_file));
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    // The worker is gone (or a zombie awaiting init) within a second.
    auto gone = [&] {
        std::string stat = file_text("/proc/" + std::to_string(worker) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace vantoro::desktop
