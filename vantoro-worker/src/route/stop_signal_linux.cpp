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
// session's goodbye has to be out before that.
constexpr auto kGoodbyeGrace = std::chrono::milliseconds(800);

struct StopState {
    engine::SessionStop stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex lock;
    std::condition_variable ended;
    int under_way = 0;
};

// Never destroyed: the signal thread may still use it while the process ends.
StopState& stop_state() {
    static StopState* s = new StopState();
    return *s;
}

}  // namespace

const engine::SessionStop& worker_session_stop() {
    return stop_state().stop;
}

SessionUnderWay::SessionUnderWay() {
    StopState& s = stop_state();
    std::lock_guard lock(s.lock);
    ++s.under_way;
}

SessionUnderWay::~SessionUnderWay() {
    StopState& s = stop_state();
    std::lock_guard lock(s.lock);
    if (--s.under_way == 0) s.ended.notify_all();
}

void end_stopped_worker() {
    std::_Exit(128 + SIGTERM);
}

void watch_stop_signal() {
    static int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    auto watcher = spawn_named("vantoro-stop", [] {
        char byte = 0;
        while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
        }
        StopState& s = stop_state();
        s.stop->store(true);
        {
            std::unique_lock lock(s.lock);
            s.ended.wait_for(lock, kGoodbyeGrace, [&] { return s.under_way == 0; });
        }
        end_stopped_worker();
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
