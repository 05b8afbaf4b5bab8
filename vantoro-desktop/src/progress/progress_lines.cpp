/*
 * Turns the engine's output into progress on one job. Chunks are cut into lines, and each line is
 * tried as a route, step or reuse message, then as a progress row with size and rate, then as a
 * lanes message, and last as a note that may become the job's phase. Changes are made to the job
 * under the state lock, and the jobs are pumped afterwards. Notes and lines that are not
 * understood go into a bounded tail, while understood messages and rows do not.
 */
#include "vantoro/desktop/progress/progress_lines.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <vector>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {

namespace {

constexpr std::string_view kRoute = "vantoro-route: ";
constexpr std::string_view kStep = "vantoro-step: ";
constexpr std::string_view kReused = "vantoro-reused: ";
constexpr std::string_view kLanes = "vantoro-lanes: ";
constexpr std::string_view kNote = "vantoro: ";
// The width of the engine's name column, in characters.
constexpr size_t kNameColumn = 24;

// Sets `len` for invalid bytes too, so that the caller can step past them; such bytes count as
// part of a word.
bool space_at(std::string_view text, size_t pos, size_t* len) {
    CodePoint c = decode_utf8(text, pos);
    *len = c.length;
    return c.valid && is_white_space(c.value);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0, len = 0, start = std::string_view::npos;
    while (i < text.size()) {
        if (space_at(text, i, &len)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Allows one leading plus, which from_chars would refuse, and wants the whole word to be digits. A
// value too large for T gives nothing: 300 read as uint8_t is refused, not cut down to 44.
template <typename T>
std::optional<T> read_unsigned(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.front() == '-' || word.front() == '+') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Unlike read_unsigned this lets a minus through, and from_chars also reads `inf` and `nan`;
// clamp_bytes deals with such values for sizes.
std::optional<double> read_number(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::optional<double> size_factor(std::string_view unit) {
    if (unit == "B") return 1.0;
    if (unit == "KiB") return 1024.0;
    if (unit == "MiB") return 1048576.0;
    if (unit == "GiB") return 1073741824.0;
    if (unit == "TiB") return 1099511627776.0;
    return std::nullopt;
}

// Rates go up in steps of 1000, while the sizes above go up in steps of 1024.
std::optional<double> rate_factor(std::string_view unit) {
    if (unit == "b/s") return 1.0;
    if (unit == "kb/s") return 1e3;
    if (unit == "Mb/s") return 1e6;
    if (unit == "Gb/s") return 1e9;
    return std::nullopt;
}

uint64_t clamp_bytes(double v) {
    // Written as a negated test so that NaN gives 0 as well.
    if (!(v > 0)) return 0;
    // As a double this bound is 2^64. Casting a value that large to uint64_t would be undefined,
    // so it is caught first.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Skips `count` characters; none when the text is shorter.
std::optional<std::string_view> skip_chars(std::string_view text, size_t count) {
    // Counts characters, not bytes: 24 letters of two bytes each move the position by 48.
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pos >= text.size()) return std::nullopt;
        pos += decode_utf8(text, pos).length;
    }
    return text.substr(pos);
}

void set_note_kind(EngineLine& line, std::string_view note) {
    // The first match wins, so a note with both `checking` and `writing` counts as verifying.
    if (note.find("checking") != std::string_view::npos) {
        line.kind = EngineLine::Kind::Verifying;
        if (note.ends_with("%)")) {
            // For `(checking 42%)` the cut leaves `(checking 42`, and the part after the last
            // space gives 42. Without a readable number up to 100 the kind still applies and the
            // percentage stays unset.
            std::string_view body = note.substr(0, note.size() - 2);
            size_t sp = body.rfind(' ');
            auto pct =
                read_unsigned<uint8_t>(sp == std::string_view::npos ? body : body.substr(sp + 1));
            if (pct && *pct <= 100) line.percent = *pct;
        }
    } else if (note.find("writing") != std::string_view::npos) {
        line.kind = EngineLine::Kind::Writing;
    } else if (note.find("closing") != std::string_view::npos ||
               note.find("confirm") != std::string_view::npos) {
        line.kind = EngineLine::Kind::Closing;
    }
}

std::string_view status_note(std::string_view after_rtt) {
    size_t loss = after_rtt.find("loss ");
    if (loss == std::string_view::npos) return {};
    size_t pct = after_rtt.find('%', loss);
    if (pct == std::string_view::npos) return {};
    // One field after the loss figure is skipped: `loss 0.0%  1 lane  (checking 42%)` leaves `1
    // lane  (checking 42%)`, and the text after the double space is the note. With a single field
    // there is no double space and so no note.
    std::string_view rest = trim_white_space(after_rtt.substr(pct + 1));
    size_t cut = rest.find("  ");
    if (cut == std::string_view::npos) return {};
    return trim_white_space(rest.substr(cut));
}

std::optional<uint64_t> elapsed_of(std::string_view text) {
    text = trim_white_space(text);
    uint64_t secs = 0;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        auto piece = read_unsigned<uint64_t>(text.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (!piece) return std::nullopt;
        // Each further piece shifts the sum by 60: `1:02:03` gives 1, then 62, then 3723 seconds.
        // An empty or unreadable piece makes the whole time unknown.
        secs = secs * 60 + *piece;
        if (colon == std::string_view::npos) return secs;
        start = colon + 1;
    }
}

// Applies `change` to the job (any state) under the lock, then pumps.
template <typename F>
void change_job(AppState& state, uint64_t id, F change) {
    {
        auto lock = state.lock();
        if (JobRef* job = lock->find_job(id)) change(job->edit());
    }
    pump_jobs(state);
}

// The upper-case form of one character by the Unicode tables of the C.UTF-8
// locale (ASCII only when the system lacks it).
wchar_t upper_case(wchar_t c) {
    // Built once on first use. The constructor throws when the system lacks the locale, and the
    // classic one then takes its place.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(utf8).toupper(c);
}

}  // namespace

double blend_rate(double stored, double sample) {
    // With no earlier rate there is nothing to blend, so the sample is taken whole and the figure
    // does not have to climb from zero.
    if (!(stored > 0)) return sample;
    // Moves about 18 percent of the way to the sample: a stored 100 and a sample of 200 give about
    // 118.
    return stored + (sample - stored) * 0.18126924692201818;
}

std::optional<EngineLine> read_engine_line(std::string_view line) {
    while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
    auto rest = skip_chars(line, kNameColumn);
    if (!rest) return std::nullopt;
    std::string_view r = *rest;
    EngineLine out;
    // A row with an rtt column is a live one; without it, `in` marks the row that ends a run.
    // `marker` is the length of the text found, so that `after` begins just behind it.
    size_t at = r.find("  rtt ");
    size_t marker = 6;
    if (at == std::string_view::npos) {
        at = r.find("  in ");
        marker = 5;
        if (at == std::string_view::npos) return std::nullopt;
        out.completion = true;
    }
    auto w = words(r.substr(0, at));
    // The percentage is optional: `42% 1.5 GiB 800 Mb/s` and the same row without `42%` both leave
    // four words, read as 1610612736 bytes and 800000000 bits per second.
    if (!w.empty() && w.front().ends_with("%")) w.erase(w.begin());
    if (w.size() != 4) return std::nullopt;
    auto size = read_number(w[0]);
    auto sf = size_factor(w[1]);
    auto rate = read_number(w[2]);
    auto rf = rate_factor(w[3]);
    if (!size || !sf || !rate || !rf) return std::nullopt;
    out.bytes = clamp_bytes(std::round(*size * *sf));
    out.rate_bps = *rate * *rf;
    std::string_view after = r.substr(at + marker);
    if (out.completion) {
        out.elapsed_secs = elapsed_of(after);
    } else {
        set_note_kind(out, status_note(r.substr(at)));
    }
    return out;
}

// In automatic mode the wire route prints no route line of its own: the
// session's note that it connected is the only word of which transport
// carries the job, also after an HTTPS run handed it over. Without it the
// card would still say the route is being chosen while data moves, and a
// long automatic run would never be measured for its server.
std::optional<std::string_view> connected_route(std::string_view note) {
    if (note.starts_with("connected over Vantoro (UDP)")) return "udp";
    if (note.starts_with("connected over Vantoro (TCP)")) return "tcp";
    return std::nullopt;
}

// Drops remarks in parentheses, except a route name after `Vantoro` and the reason of a stopped
// try, then tidies spaces and raises the first letter. `connected over Vantoro (UDP) (2 lanes) ;
// ok` becomes `Connected over Vantoro (UDP); ok`.
std::string clean_note(std::string_view note) {
    std::string kept;
    int depth = 0;
    bool in_route_name = false;
    // The retry note's reason, in parentheses after "stopped", is the one
    // remark the user needs: it is kept whole, with what it names in
    // parentheses of its own.
    int reason_depth = 0;
    for (char c : note) {
        if (reason_depth > 0) {
            kept += c;
            if (c == '(') ++reason_depth;
            if (c == ')') --reason_depth;
            continue;
        }
        if (in_route_name) {
            kept += c;
            if (c == ')') in_route_name = false;
            continue;
        }
        if (c == '(') {
            if (depth == 0 && kept.ends_with("Vantoro ")) {
                kept += c;
                in_route_name = true;
                continue;
            }
            if (depth == 0 && kept.starts_with("try ") && kept.ends_with(" stopped ")) {
                kept += c;
                reason_depth = 1;
                continue;
            }
            ++depth;
            continue;
        }
        // A closing parenthesis without an open one is kept as text, while an opening one that is
        // never closed drops the rest of the note.
        if (c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth == 0) kept += c;
    }
    std::string out;
    for (auto w : words(kept)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    // Dropping a remark can leave a space before the punctuation that followed it; only that space
    // is erased.
    for (std::string_view from : {" ;", " ,"}) {
        size_t pos = 0;
        while ((pos = out.find(from, pos)) != std::string::npos) out.erase(pos, 1);
    }
    if (!out.empty()) {
        CodePoint first = decode_utf8(out, 0);
        if (first.valid && first.value < 0x80) {
            out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        } else if (first.valid) {
            const wchar_t up = upper_case(static_cast<wchar_t>(first.value));
            if (up != static_cast<wchar_t>(first.value)) {
                std::string enc;
                append_utf8(enc, static_cast<char32_t>(up));
                // The upper-case form may take a different number of bytes, so the whole first
                // character is replaced.
                out.replace(0, first.length, enc);
            }
        }
    }
    return out;
}

void ProgressReader::feed(std::string_view chunk) {
    for (char c : chunk) {
        // Either character ends a line, so rows redrawn with a carriage return are read as they
        // come. The empty line inside `\r\n` is skipped, and an unfinished line waits for the next
        // chunk.
        if (c == '\n' || c == '\r') {
            if (!pending_line.empty()) handle_line(pending_line);
            // Past the limit further characters are dropped, but the start of the line is still
            // handled once it ends.
            pending_line.clear();
        } else if (pending_line.size() < kPendingLineMax) {
            pending_line += c;
        }
    }
}

std::string ProgressReader::tail_text() const {
    std::string out;
    for (const auto& line : tail) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

void ProgressReader::handle_line(std::string_view raw) {
    const std::string line = lossy_utf8(raw);
    const std::string_view t = trim_white_space(line);
    auto keep = [&] {
        // The oldest line makes room for the new one, so the tail holds the latest lines in order.
        if (tail.size() >= kStderrTailLines) tail.pop_front();
        tail.emplace_back(t);
    };

    if (t.starts_with(kRoute)) {
        auto w = words(t.substr(kRoute.size()));
        std::optional<std::string> route;
        bool checking = false;
        uint8_t beside = 0;
        auto plain = [](std::string_view x) { return x == "https" || x == "udp" || x == "tcp"; };
        if (!w.empty()) {
            if (plain(w[0])) {
                route = std::string(w[0]);
            } else if (w[0].ends_with("+check") && plain(w[0].substr(0, w[0].size() - 6))) {
                // The 6 is the length of `+check`: `udp+check` gives the route udp with checking
                // set.
                route = std::string(w[0].substr(0, w[0].size() - 6));
                checking = true;
            } else if (w[0] == "udp+https" && w.size() >= 2) {
                // `udp+https 2` gives the route udp with 2 beside it. Without a readable count no
                // route is set and the line goes on to the tests below.
                if (auto n = read_unsigned<uint8_t>(w[1])) {
                    route = "udp";
                    beside = *n;
                }
            }
        }
        if (route) {
            change_job(state, job_id, [&](Job& job) {
                job.route = *route;
                job.checking = checking;
                job.https_beside = beside;
                job.step.reset();
            });
            return;
        }
    }
    if (t.starts_with(kStep)) {
        auto w = words(t.substr(kStep.size()));
        // Two layers are needed: an empty outer value means the line was not understood, while an
        // empty inner one, from `none`, clears the job's step.
        std::optional<std::optional<JobStep>> step;
        if (!w.empty() && w[0] == "none") {
            step.emplace();
        } else if (w.size() >= 3 && (w[0] == "server" || w[0] == "compare" || w[0] == "reuse")) {
            auto done = read_unsigned<uint64_t>(w[1]);
            auto total = read_unsigned<uint64_t>(w[2]);
            if (done && total) step.emplace(JobStep{std::string(w[0]), *done, *total});
        }
        if (step) {
            change_job(state, job_id, [&](Job& job) { job.step = *step; });
            return;
        }
    }
    if (t.starts_with(kReused)) {
        if (auto n = read_unsigned<uint64_t>(t.substr(kReused.size()))) {
            change_job(state, job_id, [&](Job& job) {
                // Must come before `done` is raised below. Once `done` is above zero, the same
                // reset at the first progress row is skipped and older totals would stay.
                if (job.done == 0) {
                    job.moved_secs = 0;
                    job.moved_bytes = 0;
                }
                job.reused = *n;
                // Reused bytes never lower the figure: with 500 done, a report of 300 leaves 500.
                job.done = std::max(job.done, *n);
            });
            return;
        }
    }
    // Takes the untrimmed line, because spaces at its start belong to the name column and trimming
    // them would shift the 24 characters.
    if (auto engine = read_engine_line(line)) {
        bool applied = false;
        {
            auto lock = state.lock();
            JobRef* ref = lock->find_job(job_id);
            // A row for a job that is gone or not running is still used up here, but changes
            // nothing.
            if (ref && (*ref)->state == JobState::Running) {
                applied = true;
                Job& job = ref->edit();
                using Kind = EngineLine::Kind;
                // The step follows the row's kind. A verify step has a total of 100 when the
                // percentage is known and 0 when it is not.
                if (engine->completion || engine->kind == Kind::Moving ||
                    engine->kind == Kind::Closing)
                    job.step.reset();
                else if (engine->kind == Kind::Verifying)
                    job.step =
                        JobStep{"verify", engine->percent.value_or(0), engine->percent ? 100u : 0u};
                else
                    job.step = JobStep{"settle", 0, 0};
                const uint64_t now = clock();
                if (!job.run_sample) {
                    if (job.done == 0) {
                        job.moved_secs = 0;
                        job.moved_bytes = 0;
                    }
                    // Taken before `done` is updated, so bytes that were there before this run are
                    // not counted as moved by it.
                    job.run_sample = RunSample{now, now, job.done, job.done, false};
                }
                // A finished run shows at least the ticket's size, even when the row's own figure
                // is smaller.
                job.done =
                    engine->completion ? std::max(engine->bytes, job.ticket.size) : engine->bytes;
                RunSample& sample = *job.run_sample;
                // Closing the sample keeps a second completion row from adding the same run to the
                // totals again.
                if (!sample.closed) {
                    sample.last_at_ns = now;
                    sample.last_done = job.done;
                    if (engine->completion && engine->elapsed_secs) {
                        job.moved_secs += static_cast<double>(*engine->elapsed_secs);
                        // Only this run's share is added: from a base of 300 to 1000 done, that is
                        // 700. The test keeps the unsigned difference from wrapping when `done`
                        // has fallen below the base.
                        job.moved_bytes +=
                            job.done > sample.base_done ? job.done - sample.base_done : 0;
                        sample.closed = true;
                    }
                }
                if (engine->completion) {
                    job.rate_bps = 0;
                    job.phase = "Finishing";
                    job.lanes_pending = false;
                } else if (engine->kind == Kind::Moving) {
                    job.rate_bps = blend_rate(job.rate_bps, engine->rate_bps);
                    if (job.rate_bps > 0) {
                        // Keeps the last rate above zero, since `rate_bps` itself drops to 0 while
                        // verifying, writing or finishing.
                        job.carried_bps = job.rate_bps >= 18446744073709551615.0
                                              ? std::numeric_limits<uint64_t>::max()
                                              : static_cast<uint64_t>(job.rate_bps);
                        job.lanes_pending = false;
                    }
                    job.phase.clear();
                } else {
                    // The zero also makes the next moving row start from its own sample instead of
                    // blending with the rate before the pause.
                    job.rate_bps = 0;
                    job.phase = engine->kind == Kind::Verifying ? "Verifying"
                                : engine->kind == Kind::Writing ? "Writing to disk"
                                                                : "Finishing";
                }
                // The run's start was saved; from then on the list keeps the
                // bytes done now and then, so a window that is killed comes
                // back near where the worker's resume record left off.
                if (saved_at_ns == 0) {
                    // The first row only starts the interval; the list is saved by the first row
                    // that comes at least kProgressSaveEveryNs later.
                    saved_at_ns = now;
                } else if (now - saved_at_ns >= kProgressSaveEveryNs) {
                    saved_at_ns = now;
                    lock.save_jobs();
                }
            }
        }
        if (applied) pump_jobs(state);
        return;
    }
    if (t.starts_with(kLanes)) {
        auto w = words(t.substr(kLanes.size()));
        if (!w.empty()) {
            if (auto n = read_unsigned<uint8_t>(w[0])) {
                std::string why = w.size() >= 2 ? std::string(w[1]) : std::string();
                change_job(state, job_id, [&](Job& job) {
                    // A change of lanes is still pending until data moves
                    // on them: the new run may first have to connect.
                    job.lanes_running = *n;
                    job.lanes_why = why;
                });
                return;
            }
        }
    }
    if (t.empty()) return;
    if (t.starts_with(kNote)) {
        std::string_view note = t.substr(kNote.size());
        if (auto route = connected_route(note)) {
            change_job(state, job_id, [&](Job& job) {
                job.route = *route;
                job.checking = false;
                job.https_beside = 0;
            });
        }
        // A warning leaves the phase as it is and is only kept in the tail.
        if (!note.starts_with("warning")) {
            std::string phase = clean_note(note);
            if (!phase.empty()) set_job_phase(state, job_id, phase);
        }
    }
    keep();
}

}  // namespace vantoro::desktop
