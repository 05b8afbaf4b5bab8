/*
 * Passes save requests to the single thread in `run` through flags guarded by `mu_`. `due` limits
 * how often checkpoints ask, while a direct `request` skips that limit. Quitting wins over a save
 * still pending.
 */
#include "data/checkpoint_saver.hpp"

namespace vantoro::engine {

bool CheckpointSaver::due(uint64_t now_ns, bool holding) {
    const uint64_t last = last_.load();
    const uint64_t since = now_ns > last ? now_ns - last : 0;
    const bool first_holding = holding && !asked_holding_.load();
    const uint64_t interval =
        asked_holding_.load() ? CHECKPOINT_INTERVAL_NS : FIRST_CHECKPOINT_INTERVAL_NS;
    if (since < interval && !first_holding) return false;
    last_.store(now_ns);
    if (holding) asked_holding_ = true;
    return true;
}

void CheckpointSaver::request() {
    {
        std::lock_guard lk(mu_);
        due_ = true;
    }
    wake_.notify_one();
}

void CheckpointSaver::quit() {
    quitting_ = true;
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    wake_.notify_one();
}

void CheckpointSaver::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return due_ || quit_; });
        if (quit_) return;
        // Cleared before the lock is released, so a request made during the save sets it again and
        // brings one more save.
        due_ = false;
        lk.unlock();
        save_(*this);
        lk.lock();
    }
}

}  // namespace vantoro::engine
