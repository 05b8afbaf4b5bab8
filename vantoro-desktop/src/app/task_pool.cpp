/*
 * Runs queued work on a fixed set of threads, in the order it was added.
 */
#include "vantoro/desktop/app/task_pool.hpp"

namespace vantoro::desktop {

TaskPool::TaskPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        if (auto t = spawn_named("vantoro-task", [this] { serve(); }))
            threads_.push_back(std::move(*t));
}

// Running work is waited for; work still queued is dropped, since serve tests stopping_ first.
TaskPool::~TaskPool() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) (void)t.join("a task thread ended abnormally");
}

void TaskPool::run(std::function<void()> work) {
    // With no thread started, the work runs on the caller, who must not hold a lock it needs.
    if (threads_.empty()) return work();
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void TaskPool::serve() {
    for (;;) {
        // Declared inside the loop so that its captures are released before the next wait.
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace vantoro::desktop
