#pragma once
// The console subscriber of progress: the status line redrawn in place on
// standard error, the done line, and "vantoro: " notes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/progress/status_line.hpp"

namespace vantoro::engine {

class ConsoleProgress final : public ProgressObserver {
  public:
    // `writer`: where lines go; standard error when empty.
    explicit ConsoleProgress(std::function<void(std::string_view)> writer = {})
        : writer_(std::move(writer)) {}

    void item_started(std::string_view name, std::optional<uint64_t> total, uint64_t now) override;
    void progressed(const ProgressTick& tick) override;
    void item_finished(uint64_t bytes, uint64_t now) override;
    void noted(std::string_view text) override;

  private:
    std::function<void(std::string_view)> writer_;
    std::optional<StatusLine> line_;
};

}  // namespace vantoro::engine
