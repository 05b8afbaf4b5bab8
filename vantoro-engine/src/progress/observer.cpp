/*
 * Picks and combines the receivers of progress events. An observer supplied by the caller takes
 * precedence over the console one, and when neither is wanted a plain base-class object is
 * returned, so the result is never null and can be called without a check. Two observers can also
 * be joined into one that passes every event on to both.
 */
#include "vantoro/engine/progress/observer.hpp"

#include <utility>

#include "progress/console.hpp"

namespace vantoro::engine {
namespace {

// Forwards without a null check, so both observers must be set. The first has finished with an
// event before the second gets it.
class BothObservers final : public ProgressObserver {
  public:
    BothObservers(std::shared_ptr<ProgressObserver> a, std::shared_ptr<ProgressObserver> b)
        : a_(std::move(a)), b_(std::move(b)) {}
    void item_started(std::string_view name, std::optional<uint64_t> total, uint64_t now) override {
        a_->item_started(name, total, now);
        b_->item_started(name, total, now);
    }
    void progressed(const ProgressTick& tick) override {
        a_->progressed(tick);
        b_->progressed(tick);
    }
    void item_finished(uint64_t bytes, uint64_t now) override {
        a_->item_finished(bytes, now);
        b_->item_finished(bytes, now);
    }
    void noted(std::string_view text) override {
        a_->noted(text);
        b_->noted(text);
    }

  private:
    std::shared_ptr<ProgressObserver> a_, b_;
};

}  // namespace

std::shared_ptr<ProgressObserver> progress_observer(bool console,
                                                    std::shared_ptr<ProgressObserver> observer) {
    if (observer) return observer;
    if (console) return std::make_shared<ConsoleProgress>();
    return std::make_shared<ProgressObserver>();
}

std::shared_ptr<ProgressObserver> both_observers(std::shared_ptr<ProgressObserver> first,
                                                 std::shared_ptr<ProgressObserver> second) {
    return std::make_shared<BothObservers>(std::move(first), std::move(second));
}

}  // namespace vantoro::engine
