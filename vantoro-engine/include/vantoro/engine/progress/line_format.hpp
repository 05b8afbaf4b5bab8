#pragma once
// The lines a transfer prints on standard error for the window process to
// read: the worker's own lines (route, step, reused, lanes, notes) and the
// console's status and done lines. Their fixed words live here, beside the
// code that writes each kind and the code that reads it back, so the two ends
// cannot drift apart. Every written line is whole, ends in a line feed (the
// status line excepted: it is redrawn in place) and goes out in one write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/step_report.hpp"

namespace vantoro::engine {

// The width of the name column of the status and done lines, in characters.
inline constexpr size_t kNameColumn = 24;

inline constexpr std::string_view kRoutePrefix = "vantoro-route: ";
inline constexpr std::string_view kStepPrefix = "vantoro-step: ";
inline constexpr std::string_view kReusedPrefix = "vantoro-reused: ";
inline constexpr std::string_view kLanesPrefix = "vantoro-lanes: ";
inline constexpr std::string_view kNotePrefix = "vantoro: ";

// The routes as notes name them for people. A note keeps a parenthesis that
// follows the stem, so the name survives when remarks are cut from it.
inline constexpr std::string_view kRouteNameStem = "Vantoro ";
inline constexpr std::string_view kUdpRouteName = "Vantoro (UDP)";
inline constexpr std::string_view kTcpRouteName = "Vantoro (TCP)";
static_assert(kUdpRouteName.starts_with(kRouteNameStem) &&
              kTcpRouteName.starts_with(kRouteNameStem));
// The start of the session's note once a route carries it.
inline constexpr std::string_view kConnectedOver = "connected over ";

// A unit word of the figures and its factor (bytes, or bits per second).
struct UnitWord {
    std::string_view word;
    double factor;
};
// Powers of 1024, smallest first.
inline constexpr UnitWord kSizeUnits[] = {{"B", 1.0},
                                          {"KiB", 1024.0},
                                          {"MiB", 1048576.0},
                                          {"GiB", 1073741824.0},
                                          {"TiB", 1099511627776.0}};
// Powers of 1000, smallest first.
inline constexpr UnitWord kRateUnits[] = {
    {"b/s", 1.0}, {"kb/s", 1e3}, {"Mb/s", 1e6}, {"Gb/s", 1e9}};

// ---- Writing ----------------------------------------------------------

// "vantoro-lanes: " count " " reason; the reason may be empty.
std::string lanes_line(uint64_t lanes, std::string_view reason);
// "vantoro-route: " route, with "+check" while a faster route is looked for.
std::string route_line(std::string_view route, bool checking = false);
// "vantoro-route: udp+https " count: HTTPS lanes beside UDP.
std::string beside_route_line(uint64_t https_lanes);
// "vantoro-step: " kind " " done " " total.
std::string step_line(StepKind kind, uint64_t done, uint64_t total);
// "vantoro-step: none": the step display is over.
std::string closing_step_line();
// "vantoro-reused: " bytes.
std::string reused_line(uint64_t bytes);
// "vantoro: " text, a note meant for people.
std::string note_line(std::string_view text);

// The item name as the name column shows it: cut to 23 characters and "…"
// when longer than the column.
std::string shown_name(std::string_view name);

// The phase text of a status line: "" while moving, else e.g.
// "(receiver checking the file 42%)".
std::string phase_text(const ProgressTick& tick);

// What one status line shows.
struct StatusFields {
    std::string_view name;  // as shown_name gives it
    uint64_t done = 0;
    std::optional<uint64_t> total;  // no percent when absent or 0
    double rate = 0;                // bytes/s
    uint64_t srtt_ns = 0;
    uint64_t lost = 0;  // packets
    uint64_t sent = 0;  // packets
    std::string_view time_text;
    std::string_view phase_text;
    double pace = 0;  // bytes/s, shown when there is no phase text; 0 = none
};
// "\r", the name padded to the column, the percent, the bytes in 10, the rate
// in 11, rtt, loss, the time and the phase or pace, then 10 spaces to wipe a
// longer line before it; no line feed.
std::string status_line_text(const StatusFields& fields);

// "\r", the name padded to the column, " 100% ", the bytes in 10, the average
// rate in 11, "  in ", the time, 50 spaces and a line feed.
std::string done_line_text(std::string_view name, uint64_t bytes, double seconds);

// ---- Reading ----------------------------------------------------------
// Each reader takes one line without its line end; the worker's own lines are
// read from the line with white space trimmed at both ends. None: the line is
// not of that kind (or does not read as one).

// A status or done line.
struct StatusRecord {
    bool completion = false;  // a done line, else a status line
    uint64_t bytes = 0;
    double rate_bps = 0;  // bits per second
    // Status lines: what the phase text says the transfer is doing.
    enum class Kind { Moving, Verifying, Writing, Closing } kind = Kind::Moving;
    std::optional<uint8_t> percent;        // of a verifying phase text
    std::optional<uint64_t> elapsed_secs;  // done lines
};
std::optional<StatusRecord> read_status_record(std::string_view line);

struct RouteLine {
    std::string route;  // "https", "udp" or "tcp"
    bool checking = false;
    uint8_t https_beside = 0;  // HTTPS lanes beside UDP
};
std::optional<RouteLine> read_route_line(std::string_view line);

struct StepLine {
    bool closing = false;  // "none"; the rest is unset
    std::string kind;      // "server", "compare" or "reuse"
    uint64_t done = 0;
    uint64_t total = 0;
};
std::optional<StepLine> read_step_line(std::string_view line);

std::optional<uint64_t> read_reused_line(std::string_view line);

struct LanesLine {
    uint8_t lanes = 0;
    std::string reason;
};
std::optional<LanesLine> read_lanes_line(std::string_view line);

// The note's text after "vantoro: ".
std::optional<std::string_view> read_note_line(std::string_view line);

// The route a session's note (its text) says it connected over, "udp" or
// "tcp"; none for any other note.
std::optional<std::string_view> connected_route(std::string_view note);

}  // namespace vantoro::engine
