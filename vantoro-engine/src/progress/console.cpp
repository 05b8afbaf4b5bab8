/*
 * Keeps one status line, replaced at each item start and redrawn at each tick; ticks and finishes
 * before the first start are ignored. The line stays after its item finishes. Notes need no line
 * and go straight to the writer or standard error.
 */
#include "progress/console.hpp"

#include "vantoro/engine/progress/done_line.hpp"
#include "vantoro/proto/stderr_line.hpp"

namespace vantoro::engine {

void ConsoleProgress::item_started(std::string_view name, std::optional<uint64_t> total,
                                   uint64_t now) {
    line_ = new_progress_line(true, name, total, now);
    // Set before the first tick, so that drawing already goes where this object's lines go.
    line_->writer = writer_;
}

void ConsoleProgress::progressed(const ProgressTick& t) {
    if (!line_) return;
    draw_progress_line(*line_, t.now, t.done, t.pace, t.srtt_ns, t.lost, t.sent, phase_text(t));
}

void ConsoleProgress::item_finished(uint64_t bytes, uint64_t now) {
    if (!line_) return;
    print_done_line_at(*line_, bytes, now);
}

void ConsoleProgress::noted(std::string_view text) {
    const std::string line = note_line(text);
    if (writer_)
        writer_(line);
    else
        proto::write_stderr_line(line);
}

}  // namespace vantoro::engine
