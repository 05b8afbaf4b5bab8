#pragma once
// Reading a transfer worker's standard error while it runs: the bytes are cut
// into lines, the worker's progress lines and the engine's status and
// completion lines (read by the engine's line format) update the job in the
// shared state (each applied line publishes), and the last twenty other lines
// are kept for the outcome.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::desktop {

inline constexpr size_t kStderrTailLines = 20;
inline constexpr size_t kPendingLineMax = 65536;
// How often at most a running job's bytes done are saved with the job list.
// The worker's resume record is written every 2 s, so the saved figure is
// seldom far ahead of what a resumed run finds.
inline constexpr uint64_t kProgressSaveEveryNs = 5'000'000'000;

// One run's reading of standard error, owned by the job thread.
struct ProgressReader {
    AppState& state;
    uint64_t job_id;
    std::string pending_line;           // the line not yet ended
    std::deque<std::string> tail;       // the last lines that were no progress lines
    uint64_t (*clock)() = mono_now_ns;  // monotonic nanoseconds
    uint64_t saved_at_ns = 0;           // when the run's progress was last saved; 0: not yet

    // Hands over one chunk as it was read; a line is handled once it ends
    // (LF or CR). Never fails.
    void feed(std::string_view chunk);
    // The tail joined with "\n", for the outcome.
    std::string tail_text() const;
    // Handles one ended line (already cut, not yet decoded).
    void handle_line(std::string_view raw);
};

// A note as the phase shows it: parenthesised remarks removed (except a
// route name in parentheses right after "Vantoro "), white space squeezed,
// the first letter upper case.
std::string clean_note(std::string_view note);

}  // namespace vantoro::desktop
