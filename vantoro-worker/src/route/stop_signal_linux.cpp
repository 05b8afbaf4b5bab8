#include "vantoro/worker/route/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

namespace {

// The window kills a stopped worker a second after asking it to end; the
// session's goodbye and the outcome line have to be out before that.
constexpr auto kGoodbyeGrace = std::chrono::milliseconds(800);

struct StopState {
    engine::SessionStop stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex lock;
    std::condition_variable changed;
    int under_way = 0;     // under `lock`
    bool printed = false;  // set under `output` and `lock`
    std::mutex output;     // standard output, held while the line is written
};

// Never destroyed: the signal thread may still use it while the process ends.
StopState& stop_state() {
    static StopState* s = new StopState();
    return *s;
}

// The line and its line feed in as few writes as the pipe takes; a reader
// that went away changes nothing. The caller holds `output`.
void write_line(const Outcome& outcome) {
    const std::string line = outcome_to_json(outcome) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Ends a stopped process: a wire session under way gets the grace to end
// and its run to print its own outcome; otherwise the outcome says that the
// run was stopped.
void end_after_stop() {
    StopState& s = stop_state();
    s.stop->store(true);
    const auto until = std::chrono::steady_clock::now() + kGoodbyeGrace;
    {
        std::unique_lock lock(s.lock);
        if (s.under_way > 0) s.changed.wait_until(lock, until, [&] { return s.printed; });
    }
    std::lock_guard out(s.output);
    // The run printed its outcome: the process ends as that line says.
    if (s.printed) return;
    write_line(failed_outcome(stopped_error()));
    std::_Exit(1);
}

}  // namespace

const engine::SessionStop& worker_session_stop() {
    return stop_state().stop;
}

bool worker_stopped() {
    return engine::stop_requested(stop_state().stop);
}

Error stopped_error() {
    return Error("the transfer was stopped before it finished");
}

Outcome after_stop(Outcome outcome) {
    if (outcome.ok || !worker_stopped()) return outcome;
    outcome.error = stopped_error().to_string();
    outcome.no_answer = false;
    return outcome;
}

SessionUnderWay::SessionUnderWay() {
    StopState& s = stop_state();
    std::lock_guard lock(s.lock);
    ++s.under_way;
}

SessionUnderWay::~SessionUnderWay() {
    StopState& s = stop_state();
    std::lock_guard lock(s.lock);
    --s.under_way;
}

void print_outcome_once(const Outcome& outcome) {
    StopState& s = stop_state();
    std::lock_guard out(s.output);
    if (s.printed) return;
    write_line(outcome);
    {
        std::lock_guard lock(s.lock);
        s.printed = true;
    }
    s.changed.notify_all();
}

void watch_stop_signal() {
    static int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    auto watcher = spawn_named("vantoro-stop", [] {
        char byte = 0;
        while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
        }
        end_after_stop();
    });
    if (!watcher) return;
    watcher->detach();
    // Whichever thread takes the signal only wakes the watcher.
    struct sigaction on_term{};
    on_term.sa_handler = [](int) {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(wake[1], &byte, 1);
        errno = saved;
    };
    sigemptyset(&on_term.sa_mask);
    on_term.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &on_term, nullptr);
}

}  // namespace vantoro::desktop
