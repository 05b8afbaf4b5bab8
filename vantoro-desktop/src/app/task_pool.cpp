#include "vantoro/desktop/app/task_pool.hpp"

#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

TaskPool::TaskPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        if (spawn_named("vantoro-task", [this] { serve(); })) ++threads_;
}

void TaskPool::run(std::function<void()> work) {
    if (threads_ == 0) return work();
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void TaskPool::serve() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace vantoro::desktop
