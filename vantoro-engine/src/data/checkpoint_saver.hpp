#pragma once
// Saves a sink's resume record off the session's threads: the data the
// record claims is flushed to disk before each save, and a slow flush must
// not hold back the lane that asked for the checkpoint. Saves come at most
// one per 2 s; until one was asked for with anything to record, one per
// quarter second, and the first that has anything to record at once, so
// that a transfer stopped in its first second keeps what arrived.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantoro::engine {

inline constexpr uint64_t CHECKPOINT_INTERVAL_NS = 2000000000;
inline constexpr uint64_t FIRST_CHECKPOINT_INTERVAL_NS = 250000000;

class CheckpointSaver {
  public:
    // `save` flushes and writes the record; its failure is its own business
    // (the record on disk is simply older). The second form is handed the
    // saver, so that a long flush can end early once it is quitting.
    explicit CheckpointSaver(std::function<void()> save)
        : save_([save = std::move(save)](const CheckpointSaver&) { save(); }) {}
    explicit CheckpointSaver(std::function<void(const CheckpointSaver&)> save)
        : save_(std::move(save)) {}

    // A checkpoint at monotonic `now_ns`, `holding` when the sink holds
    // anything to record: asks for a save when one is due.
    void checkpoint(uint64_t now_ns, bool holding) {
        if (due(now_ns, holding)) request();
    }
    // Whether a save is due at `now_ns`; when it is, the interval starts
    // again from there. A time before the last counts as none passed.
    bool due(uint64_t now_ns, bool holding);

    // Asks for a save; never waits. Requests made during a save fold into
    // one more save.
    void request();
    // No further saves; a save already running completes (one that can cut
    // its flushing short does so).
    void quit();
    bool quitting() const { return quitting_.load(); }
    // The thread body.
    void run();

  private:
    std::function<void(const CheckpointSaver&)> save_;
    std::atomic<bool> quitting_{false};
    std::atomic<uint64_t> last_{0};
    std::atomic<bool> asked_holding_{false};
    std::mutex mu_;
    std::condition_variable wake_;
    bool due_ = false;
    bool quit_ = false;
};

}  // namespace vantoro::engine
