/*
 * Keeps the state of one progress line and redraws it as a transfer moves on. A draw turns the
 * growth in bytes since the last sample into a smoothed rate, derives a time text from that rate
 * or from the percentage in the phase text, and passes the result to the line's own writer or to
 * stderr. All state between draws sits in the StatusLine, so successive draws need the same
 * object.
 */
#include "vantoro/engine/progress/status_line.hpp"

#include <charconv>

#include "debug.hpp"
#include "progress/format.hpp"

namespace vantoro::engine {

namespace {

// The percent word before a final "%)": "+42" and "42" read, anything else not.
std::optional<uint64_t> trailing_percent(std::string_view text) {
    // The word begins after the last space, so "(here 42%)" reads 42 while "(42%)" reads nothing,
    // because the parenthesis stays in the word.
    if (!text.ends_with("%)")) return std::nullopt;
    std::string_view head = text.substr(0, text.size() - 2);
    auto space = head.rfind(' ');
    std::string_view word = space == std::string_view::npos ? head : head.substr(space + 1);
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // from_chars stops at the first non-digit, so the end must match too: "4x" is refused rather
    // than read as 4.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

}  // namespace

StatusLine new_progress_line(bool shown, std::string_view name, std::optional<uint64_t> total,
                             uint64_t now) {
    StatusLine line;
    line.shown = shown;
    line.name = shown_name(name);
    line.total = total;
    line.started_at = now;
    line.sample_at = now;
    line.check_mode = CheckMode::Outside;
    return line;
}

void write_console_line(const StatusLine& line, std::string_view text) {
    if (line.writer)
        line.writer(text);
    else
        write_stderr(text);
}

void draw_progress_line(StatusLine& line, uint64_t now, uint64_t done, double pace,
                        uint64_t srtt_ns, uint64_t lost, uint64_t sent,
                        std::string_view phase_text) {
    if (!line.shown) return;
    uint64_t since_sample = now > line.sample_at ? now - line.sample_at : 0;
    // An unchanged phase text is redrawn at most once a second; a new one is drawn at once.
    if (phase_text == line.last_phase && since_sample < 1'000'000'000) return;

    double elapsed = static_cast<double>(since_sample) / 1e9;
    double r = 0;
    // The first sample only sets a baseline, so bytes held before the line began do not show up as
    // speed.
    if (elapsed > 0 && line.has_sample)
        r = static_cast<double>(done > line.sample_bytes ? done - line.sample_bytes : 0) / elapsed;
    // Intervals under half a second do not move the sample, so a quick phase change cannot distort
    // the average. A smoothed rate of 0 takes r as it is; later, 100 followed by 200 gives 130.
    if (elapsed >= 0.5) {
        line.smoothed_rate = line.smoothed_rate == 0 ? r : 0.3 * r + 0.7 * line.smoothed_rate;
        line.sample_at = now;
        line.sample_bytes = done;
        line.has_sample = true;
    }
    line.last_phase = std::string(phase_text);

    std::string time_text;
    bool timed = false;
    if (phase_text.find("checking the file") != std::string_view::npos) {
        if (line.check_mode == CheckMode::Outside) {
            line.check_started_at = now;
            line.check_mode = CheckMode::BeforePercent;
        }
        if (auto p = trailing_percent(phase_text); p && *p <= 100) {
            // The first percentage seen is only the reference point; an estimate needs a later,
            // higher one.
            if (line.check_mode == CheckMode::BeforePercent) {
                line.check_mode = CheckMode::FromPercent;
                line.check_first_at = now;
                line.check_first_pct = *p;
            } else if (line.check_first_at < now && line.check_first_pct < *p) {
                // With 10% first and 30% four seconds later, 70 * 4 / 20 leaves 14 seconds.
                double spent = static_cast<double>(now - line.check_first_at) / 1e9;
                time_text = format_eta(static_cast<double>(100 - *p) * spent /
                                       static_cast<double>(*p - line.check_first_pct));
                timed = true;
            }
        }
        if (!timed) time_text = format_eta(static_cast<double>(now - line.check_started_at) / 1e9);
    } else {
        // Leaving the check resets its mode, so a later check measures from its own start.
        line.check_mode = CheckMode::Outside;
        if (line.total && line.smoothed_rate > 0) {
            uint64_t left = *line.total > done ? *line.total - done : 0;
            time_text = format_eta(static_cast<double>(left) / line.smoothed_rate);
        } else {
            time_text = format_eta(static_cast<double>(now - line.started_at) / 1e9);
        }
    }

    const std::string out = status_line_text({.name = line.name,
                                              .done = done,
                                              .total = line.total,
                                              .rate = r,
                                              .srtt_ns = srtt_ns,
                                              .lost = lost,
                                              .sent = sent,
                                              .time_text = time_text,
                                              .phase_text = phase_text,
                                              .pace = pace});
    write_console_line(line, out);
    line.drawn = true;
}

}  // namespace vantoro::engine
