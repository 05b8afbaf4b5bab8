#pragma once
// The console status line of one item: redrawn in place on standard error (a
// carriage return, no newline) with name, percent, bytes, rate, RTT, loss, a time
// estimate and a phase text, at most once a second while the phase is unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/progress/line_format.hpp"

namespace vantoro::engine {

// Where the line stands in a file-check phase, for its time estimate.
enum class CheckMode : uint8_t {
    Outside,        // not in a file-check phase
    BeforePercent,  // in one, no percent seen yet: the time counts up
    FromPercent,    // in one since a first percent: the rest is estimated from it
};

struct StatusLine {
    bool shown = false;  // draw at all
    bool drawn = false;  // a line is on screen
    std::string name;    // as shown_name gives it
    std::optional<uint64_t> total;
    uint64_t started_at = 0;
    std::string last_phase;
    uint64_t sample_at = 0;
    uint64_t sample_bytes = 0;
    bool has_sample = false;
    double smoothed_rate = 0;
    CheckMode check_mode = CheckMode::Outside;
    uint64_t check_started_at = 0;
    uint64_t check_first_at = 0;
    uint64_t check_first_pct = 0;
    // Where composed lines go; standard error when empty.
    std::function<void(std::string_view)> writer;
};

StatusLine new_progress_line(bool shown, std::string_view name, std::optional<uint64_t> total,
                             uint64_t now);

// Redraws the line: `done` bytes to show, `pace` bytes/s shown without a phase
// text (0 = none), `lost` and `sent` packets for the loss figure.
void draw_progress_line(StatusLine& line, uint64_t now, uint64_t done, double pace,
                        uint64_t srtt_ns, uint64_t lost, uint64_t sent,
                        std::string_view phase_text);

// Writes the text to the line's writer, or to standard error.
void write_console_line(const StatusLine& line, std::string_view text);

}  // namespace vantoro::engine
