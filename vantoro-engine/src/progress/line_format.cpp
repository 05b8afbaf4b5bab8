/*
 * Writes the progress lines and reads them back, so the two halves must change together. Most
 * lines are a fixed prefix followed by words. Status and done lines instead have a name column
 * counted in characters, then size and rate, then a mark that tells the two apart. The readers
 * find the figures by skipping the name column and searching for that mark, and return none for a
 * line that does not fit.
 */
#include "vantoro/engine/progress/line_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "progress/format.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::engine {

namespace {

// Names UDP with HTTPS lanes beside it; the number of those lanes follows as a second word.
constexpr std::string_view kBesideRoute = "udp+https";
constexpr std::string_view kCheckSuffix = "+check";
// Stands where a step's kind would and has no counts after it, so read_step_line tests for it
// before asking for three words.
constexpr std::string_view kClosingStep = "none";
// What a status line's figures end at: its rtt, or a done line's time.
constexpr std::string_view kRttMark = "  rtt ";
constexpr std::string_view kInMark = "  in ";

// Characters (code points) of UTF-8 text; a stray continuation byte counts with
// the character before it.
size_t char_count(std::string_view s) {
    // Counts each byte that is not a continuation byte (10xxxxxx): "é" is C3 A9, of which only C3
    // counts.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte length of the first `chars` characters.
size_t prefix_bytes(std::string_view s, size_t chars) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the next character, so a cut never splits one: two
            // characters of "aéb" are 3 bytes.
            if (seen == chars) return i;
            ++seen;
        }
    }
    return s.size();
}

// Widths are characters, not bytes, so names with accents still line up; longer text is returned
// whole, never cut.
std::string pad_right(std::string_view s, size_t width) {
    std::string out(s);
    size_t n = char_count(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view s, size_t width) {
    size_t n = char_count(s);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out += s;
    return out;
}

std::string fixed(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string with_prefix(std::string_view prefix, std::string_view rest) {
    std::string out(prefix);
    out += rest;
    out += '\n';
    return out;
}

template <typename T>
std::optional<T> read_unsigned(std::string_view word) {
    // from_chars accepts no plus sign, so one is taken off here. "+7" reads as 7, while "++7",
    // "7x" and a value too large for T give none.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.front() == '-' || word.front() == '+') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Unlike read_unsigned this lets a minus through, and from_chars also reads "inf" and "nan";
// clamp_bytes deals with those for sizes.
std::optional<double> read_decimal(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

template <size_t N>
std::optional<double> unit_factor(const UnitWord (&units)[N], std::string_view word) {
    for (const auto& u : units)
        if (u.word == word) return u.factor;
    return std::nullopt;
}

uint64_t clamp_bytes(double v) {
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(v > 0)) return 0;
    // The literal is 2^64 as a double, the first value the cast below could not hold; infinity
    // ends here too.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Skips `count` characters; none when the text is shorter.
std::optional<std::string_view> skip_chars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // Text of exactly `count` characters gives an empty rest, not none.
        if (pos >= text.size()) return std::nullopt;
        pos += decode_utf8(text, pos).length;
    }
    return text.substr(pos);
}

void set_phase_kind(StatusRecord& line, std::string_view phase) {
    using Kind = StatusRecord::Kind;
    // Searches for words that phase_text writes, so rewording a phase there can lose its kind
    // here. A pace note matches none of them and leaves the kind as it was.
    if (phase.find("checking") != std::string_view::npos) {
        line.kind = Kind::Verifying;
        if (phase.ends_with("%)")) {
            // "(checking the file 42%)" loses its "%)" and the word after the last space is read:
            // 42. Anything over 100 leaves the percent unset.
            std::string_view body = phase.substr(0, phase.size() - 2);
            size_t sp = body.rfind(' ');
            auto pct =
                read_unsigned<uint8_t>(sp == std::string_view::npos ? body : body.substr(sp + 1));
            if (pct && *pct <= 100) line.percent = pct;
        }
    } else if (phase.find("writing") != std::string_view::npos) {
        line.kind = Kind::Writing;
    } else if (phase.find("closing") != std::string_view::npos ||
               phase.find("confirm") != std::string_view::npos) {
        line.kind = Kind::Closing;
    }
}

// The phase text of a status line from its rtt on: after "loss ", its "%", and
// the time (cut at the first double space).
std::string_view status_phase(std::string_view after_rtt) {
    size_t loss = after_rtt.find("loss ");
    if (loss == std::string_view::npos) return {};
    size_t pct = after_rtt.find('%', loss);
    if (pct == std::string_view::npos) return {};
    // The trim must come before the search for a double space: it removes the padding at the
    // line's end, which would otherwise look like the gap before a phase. "1:05  (closing)" gives
    // "(closing)", and "1:05" alone gives nothing.
    std::string_view rest = trim_white_space(after_rtt.substr(pct + 1));
    size_t cut = rest.find("  ");
    if (cut == std::string_view::npos) return {};
    return trim_white_space(rest.substr(cut));
}

// "1:05" is 65 s, "1:02:03" 3723 s.
std::optional<uint64_t> elapsed_of(std::string_view text) {
    text = trim_white_space(text);
    uint64_t secs = 0;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        auto piece = read_unsigned<uint64_t>(text.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (!piece) return std::nullopt;
        // Each further part moves the sum up by 60: "1:02:03" goes 1, 62, 3723. The dashes of
        // "--:--" are no number and end the reading with none.
        secs = secs * 60 + *piece;
        if (colon == std::string_view::npos) return secs;
        start = colon + 1;
    }
}

// The words after `prefix`, or none when the line does not start with it.
std::optional<std::vector<std::string_view>> words_after(std::string_view line,
                                                         std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    // The words are views into `line`, so they last only as long as its text.
    return white_space_words(line.substr(prefix.size()));
}

}  // namespace

std::string lanes_line(uint64_t lanes, std::string_view reason) {
    return with_prefix(kLanesPrefix, std::to_string(lanes) + " " + std::string(reason));
}

std::string route_line(std::string_view route, bool checking) {
    return with_prefix(kRoutePrefix,
                       std::string(route) + std::string(checking ? kCheckSuffix : ""));
}

std::string beside_route_line(uint64_t https_lanes) {
    return with_prefix(kRoutePrefix, std::string(kBesideRoute) + " " + std::to_string(https_lanes));
}

std::string step_line(StepKind kind, uint64_t done, uint64_t total) {
    return with_prefix(kStepPrefix, std::string(step_kind_name(kind)) + " " + std::to_string(done) +
                                        " " + std::to_string(total));
}

std::string closing_step_line() {
    return with_prefix(kStepPrefix, kClosingStep);
}

std::string reused_line(uint64_t bytes) {
    return with_prefix(kReusedPrefix, std::to_string(bytes));
}

std::string note_line(std::string_view text) {
    return with_prefix(kNotePrefix, text);
}

std::string shown_name(std::string_view name) {
    if (char_count(name) <= kNameColumn) return std::string(name);
    // One character fewer is kept to make room for the ellipsis, so a shortened name fills the
    // column exactly and the figures stay where read_status_record looks for them.
    return std::string(name.substr(0, prefix_bytes(name, kNameColumn - 1))) + "\u2026";
}

std::string phase_text(const ProgressTick& tick) {
    // Only the two checking phases use it. It has to stay last before the closing bracket, because
    // set_phase_kind recognises a percent by the ending "%)".
    const std::string percent =
        tick.check_percent ? " " + std::to_string(*tick.check_percent) + "%" : "";
    switch (tick.phase) {
        case ProgressPhase::Moving:
            return "";
        case ProgressPhase::ReceiverWriting:
            return "(receiver writing to disk)";
        case ProgressPhase::ReceiverChecking:
            return "(receiver checking the file" + percent + ")";
        case ProgressPhase::Checking:
            return "(checking the file" + percent + ")";
        case ProgressPhase::AwaitingConfirm:
            return "(waiting for the sender to confirm)";
        case ProgressPhase::Closing:
            return "(closing)";
    }
    return "";
}

std::string status_line_text(const StatusFields& f) {
    // Four blanks, as wide as "%3.0f" and its sign, keep the columns in place when the total is
    // unknown or 0.
    std::string percent = "    ";
    if (f.total && *f.total != 0)
        percent =
            fixed("%3.0f", static_cast<double>(f.done) * 100.0 / static_cast<double>(*f.total)) +
            "%";
    // Nothing sent yet counts as no loss instead of a division by zero.
    double loss =
        f.sent > 0 ? static_cast<double>(f.lost) * 100.0 / static_cast<double>(f.sent) : 0.0;

    std::string out = "\r";
    out += pad_right(f.name, kNameColumn);
    out += ' ';
    out += percent;
    out += ' ';
    out += pad_left(format_bytes(f.done), 10);
    out += "  ";
    out += pad_left(format_bits_per_second(f.rate), 11);
    out += kRttMark;
    out += fixed("%4.0f", static_cast<double>(f.srtt_ns) / 1e6);
    out += " ms  loss ";
    out += fixed("%4.1f", loss);
    out += "%  ";
    out += f.time_text;
    // A phase takes the place of the pace, so at most one bracketed note ends the line.
    if (!f.phase_text.empty()) {
        out += "  ";
        out += f.phase_text;
    } else if (f.pace > 0) {
        out += "  (pace " + format_bits_per_second(f.pace) + ")";
    }
    // The carriage return only moves the cursor back; these blanks cover the end of a slightly
    // longer line drawn before.
    out.append(10, ' ');
    return out;
}

std::string done_line_text(std::string_view name, uint64_t bytes, double seconds) {
    // A transfer with no measurable time shows a rate of 0, not infinity.
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    std::string out = "\r";
    out += pad_right(name, kNameColumn);
    // Six characters, the same as the blank, percent and blank of a status line, so the size stays
    // in its column.
    out += " 100% ";
    out += pad_left(format_bytes(bytes), 10);
    out += "  ";
    out += pad_left(format_bits_per_second(rate), 11);
    out += kInMark;
    out += format_eta(seconds);
    // A done line lacks the rtt, loss and phase, so it needs more blanks to cover the status line
    // it replaces.
    out.append(50, ' ');
    out += '\n';
    return out;
}

std::optional<StatusRecord> read_status_record(std::string_view line) {
    while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
    // The name is skipped by width because it may itself hold spaces or one of the marks; the
    // writers must therefore pad it to this same column.
    auto rest = skip_chars(line, kNameColumn);
    if (!rest) return std::nullopt;
    std::string_view r = *rest;
    StatusRecord out;
    size_t at = r.find(kRttMark);
    size_t marker = kRttMark.size();
    if (at == std::string_view::npos) {
        at = r.find(kInMark);
        marker = kInMark.size();
        if (at == std::string_view::npos) return std::nullopt;
        out.completion = true;
    }
    auto w = white_space_words(r.substr(0, at));
    // The percent is blank when the total is unknown, so it is dropped where present. Both forms
    // then have four words: " 50%  1.0 MiB  8.0 Mb/s" leaves size, unit, rate, unit.
    if (!w.empty() && w.front().ends_with("%")) w.erase(w.begin());
    if (w.size() != 4) return std::nullopt;
    auto size = read_decimal(w[0]);
    auto sf = unit_factor(kSizeUnits, w[1]);
    auto rate = read_decimal(w[2]);
    auto rf = unit_factor(kRateUnits, w[3]);
    if (!size || !sf || !rate || !rf) return std::nullopt;
    // Only as exact as the printed figure: 1500 bytes are shown as "1.5 KiB" and come back as
    // 1536.
    out.bytes = clamp_bytes(std::round(*size * *sf));
    out.rate_bps = *rate * *rf;
    // A done line whose time cannot be read is still a completion, just without elapsed seconds.
    if (out.completion)
        out.elapsed_secs = elapsed_of(r.substr(at + marker));
    else
        set_phase_kind(out, status_phase(r.substr(at)));
    return out;
}

std::optional<RouteLine> read_route_line(std::string_view line) {
    auto w = words_after(line, kRoutePrefix);
    if (!w || w->empty()) return std::nullopt;
    auto plain = [](std::string_view x) { return x == "https" || x == "udp" || x == "tcp"; };
    std::string_view first = (*w)[0];
    // Words after a plain route are ignored.
    if (plain(first)) return RouteLine{std::string(first), false, 0};
    // "udp+check" gives "udp" with checking set; the suffix alone is not enough, the route before
    // it must be known too.
    if (first.ends_with(kCheckSuffix)) {
        std::string_view route = first.substr(0, first.size() - kCheckSuffix.size());
        if (plain(route)) return RouteLine{std::string(route), true, 0};
    }
    // Without a lane count, or with one above 255, the line is refused instead of read as plain
    // UDP.
    if (first == kBesideRoute && w->size() >= 2)
        if (auto n = read_unsigned<uint8_t>((*w)[1])) return RouteLine{"udp", false, *n};
    return std::nullopt;
}

std::optional<StepLine> read_step_line(std::string_view line) {
    auto w = words_after(line, kStepPrefix);
    if (!w || w->empty()) return std::nullopt;
    if ((*w)[0] == kClosingStep) {
        StepLine closing;
        closing.closing = true;
        return closing;
    }
    if (w->size() < 3) return std::nullopt;
    for (StepKind kind : {StepKind::Server, StepKind::Compare, StepKind::Reuse}) {
        // Compared with the same names step_line writes, so only the kinds listed in this loop are
        // read back.
        if ((*w)[0] != step_kind_name(kind)) continue;
        auto done = read_unsigned<uint64_t>((*w)[1]);
        auto total = read_unsigned<uint64_t>((*w)[2]);
        if (!done || !total) return std::nullopt;
        return StepLine{false, std::string((*w)[0]), *done, *total};
    }
    return std::nullopt;
}

std::optional<uint64_t> read_reused_line(std::string_view line) {
    if (!line.starts_with(kReusedPrefix)) return std::nullopt;
    // Everything after the prefix must be the number, so the line has to come without its newline;
    // the readers that split into words do not mind one.
    return read_unsigned<uint64_t>(line.substr(kReusedPrefix.size()));
}

std::optional<LanesLine> read_lanes_line(std::string_view line) {
    auto w = words_after(line, kLanesPrefix);
    if (!w || w->empty()) return std::nullopt;
    // A count above 255 does not fit and makes the whole line none.
    auto n = read_unsigned<uint8_t>((*w)[0]);
    if (!n) return std::nullopt;
    // Only the first word of the reason is kept; a missing reason gives an empty string.
    return LanesLine{*n, w->size() >= 2 ? std::string((*w)[1]) : std::string()};
}

std::optional<std::string_view> read_note_line(std::string_view line) {
    if (!line.starts_with(kNotePrefix)) return std::nullopt;
    // A view into `line`, which the caller must keep alive; a newline still on the line stays in
    // the note.
    return line.substr(kNotePrefix.size());
}

std::optional<std::string_view> connected_route(std::string_view note) {
    if (!note.starts_with(kConnectedOver)) return std::nullopt;
    note.remove_prefix(kConnectedOver.size());
    // The result is a literal, not a part of `note`, so it outlives the note's text.
    if (note.starts_with(kUdpRouteName)) return "udp";
    if (note.starts_with(kTcpRouteName)) return "tcp";
    return std::nullopt;
}

}  // namespace vantoro::engine
