#pragma once
// The few threads that run the page's task commands (walks, requests, saves)
// off the main loop. Work is taken in the order given.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vantoro::desktop {

class TaskPool {
  public:
    // Starts `threads` threads named "vantoro-task"; a thread that cannot
    // start leaves the others (work runs on the caller's thread when none
    // could).
    explicit TaskPool(unsigned threads);
    // The pool lives as long as the process: its threads are never joined.
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void run(std::function<void()> work);

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    unsigned threads_ = 0;
};

}  // namespace vantoro::desktop
