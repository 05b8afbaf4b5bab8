#pragma once
// The few threads that run the page's task commands (walks, requests, saves)
// off the main loop. Work is taken in the order given.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

class TaskPool {
  public:
    // Starts `threads` threads named "vantoro-task"; a thread that cannot
    // start leaves the others (work runs on the caller's thread when none
    // could).
    explicit TaskPool(unsigned threads);
    // Waits for the work taken and stops the threads; work not taken yet is
    // dropped.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void run(std::function<void()> work);

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<JoinHandle<void>> threads_;
};

}  // namespace vantoro::desktop
