#pragma once
// Reading a transfer worker's standard error while it runs: the bytes are cut
// into lines, the worker's progress lines and the engine's status and
// completion lines update the job in the shared state (each applied line
// publishes), and the last twenty other lines are kept for the outcome.

#include <cstdint>
#include <deque>
#include <optional>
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
    std::string pending_line;  // the line not yet ended
    std::deque<std::string> tail;  // the last lines that were no progress lines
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

// The parts of an engine status or completion line the job takes.
struct EngineLine {
    bool completion = false;  // else a status line
    uint64_t bytes = 0;
    double rate_bps = 0;
    // Status lines: what the note says the transfer is doing.
    enum class Kind { Moving, Verifying, Writing, Closing } kind = Kind::Moving;
    std::optional<uint8_t> percent;  // of a verifying note
    std::optional<uint64_t> elapsed_secs;  // completion lines
};

// Reads a decoded line as a status or completion line.
std::optional<EngineLine> read_engine_line(std::string_view line);

// A note as the phase shows it: parenthesised remarks removed (except a
// route name in parentheses right after "Vantoro "), white space squeezed,
// the first letter upper case.
std::string clean_note(std::string_view note);

// The route a session's note says it connected over ("udp" or "tcp"), the
// note without its "vantoro: " prefix; none for any other note.
std::optional<std::string_view> connected_route(std::string_view note);

// The rate blend of moving lines: the stored rate moved a fifth of the way
// (1 - e^-0.2) toward the new one; the raw rate when nothing is stored.
double blend_rate(double stored, double sample);

}  // namespace vantoro::desktop
