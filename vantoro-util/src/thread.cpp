/*
 * Starts named POSIX threads with a chosen stack size and reports CPU count and thread id. The
 * ThreadStart record is shared between the starter and the new thread: it carries the name and
 * body in and the failure flag out.
 */
#include "vantoro/util/thread.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

namespace vantoro::detail {

namespace {
void* thread_main(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadStart>*>(arg);
    // Takes over the reference and frees the heap holder at once, before the body runs.
    std::shared_ptr<ThreadStart> start = std::move(*holder);
    delete holder;
    // Linux allows 15 characters plus the terminator and rejects a longer name outright, so it is
    // cut first.
    std::string name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        start->body();
    } catch (...) {
        start->failed = true;
    }
    start->body = nullptr;  // release captured state on this thread
    return nullptr;
}
}  // namespace

Result<pthread_t> start_thread(std::shared_ptr<ThreadStart> start, size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid;
    // pthread_create passes one raw pointer, so the reference travels in a heap holder. The new
    // thread deletes it on success, this function when no thread was started.
    auto* holder = new std::shared_ptr<ThreadStart>(start);
    int rc = pthread_create(&tid, &attr, thread_main, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        return fail_os("failed to spawn thread " + start->name, rc);
    }
    return tid;
}

}  // namespace vantoro::detail

namespace vantoro {

size_t cpu_count() {
    cpu_set_t set;
    // Counts the CPUs this thread may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

int current_tid() {
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace vantoro
