#pragma once
// Made-up time for a stage that reads a clock: it moves on by `step` exactly
// when the item starts and never otherwise, so the duration the stage reports
// is `step` when both its ends are read on that clock.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/fake_clock.hpp"
#include "vantoro/engine/progress/observer.hpp"

namespace vantoro::engine::test_support {

class ClockSteppingObserver final : public ProgressObserver {
  public:
    explicit ClockSteppingObserver(uint64_t step) : step_(step) {}
    void item_started(std::string_view, std::optional<uint64_t>, uint64_t now) override {
        started_at = now;
        clock.advance(step_);
    }
    void item_finished(uint64_t, uint64_t now) override { finished_at = now; }

    test_time::FakeClock clock;
    std::atomic<uint64_t> started_at{0};
    std::atomic<uint64_t> finished_at{0};

  private:
    uint64_t step_;
};

}  // namespace vantoro::engine::test_support
