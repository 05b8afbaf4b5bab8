#include "vantoro/engine/data/checkpoint_saver.hpp"

namespace vantoro::engine {

void CheckpointSaver::request() {
    {
        std::lock_guard lk(mu_);
        due_ = true;
    }
    wake_.notify_one();
}

void CheckpointSaver::quit() {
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
        due_ = false;
        lk.unlock();
        save_();
        lk.lock();
    }
}

}  // namespace vantoro::engine
