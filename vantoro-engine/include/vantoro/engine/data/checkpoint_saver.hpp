#pragma once
// Saves a sink's resume record off the session's threads: the data the
// record claims is flushed to disk before each save, and a slow flush must
// not hold back the lane that asked for the checkpoint.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vantoro::engine {

class CheckpointSaver {
  public:
    // `save` flushes and writes the record; its failure is its own business
    // (the record on disk is simply older).
    explicit CheckpointSaver(std::function<void()> save) : save_(std::move(save)) {}

    // Asks for a save; never waits. Requests made during a save fold into
    // one more save.
    void request();
    // No further saves; a save already running completes.
    void quit();
    // The thread body.
    void run();

  private:
    std::function<void()> save_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool due_ = false;
    bool quit_ = false;
};

}  // namespace vantoro::engine
