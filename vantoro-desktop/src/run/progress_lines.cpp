#include "vantoro/desktop/run/progress_lines.hpp"

#include <algorithm>
#include <locale>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {

namespace {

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

std::string clean_note(std::string_view note) {
    std::string kept;
    int depth = 0;
    bool in_route_name = false;
    // Remarks in parentheses are left out: a retry note's reason is raw error
    // text, which the line on the card has no room for.
    for (char c : note) {
        if (in_route_name) {
            kept += c;
            if (c == ')') in_route_name = false;
            continue;
        }
        if (c == '(') {
            if (depth == 0 && kept.ends_with(engine::kRouteNameStem)) {
                kept += c;
                in_route_name = true;
                continue;
            }
            ++depth;
            continue;
        }
        if (c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth == 0) kept += c;
    }
    std::string out;
    for (auto w : white_space_words(kept)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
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
                out.replace(0, first.length, enc);
            }
        }
    }
    return out;
}

void ProgressReader::feed(std::string_view chunk) {
    for (char c : chunk) {
        if (c == '\n' || c == '\r') {
            if (!pending_line.empty()) handle_line(pending_line);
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
        if (tail.size() >= kStderrTailLines) tail.pop_front();
        tail.emplace_back(t);
    };

    if (auto route = engine::read_route_line(t)) {
        change_job(state, job_id, [&](Job& job) { route_seen(job, *route); });
        return;
    }
    if (auto step = engine::read_step_line(t)) {
        change_job(state, job_id, [&](Job& job) { step_seen(job, *step); });
        return;
    }
    if (auto reused = engine::read_reused_line(t)) {
        change_job(state, job_id, [&](Job& job) { reused_seen(job, *reused); });
        return;
    }
    if (auto figures = engine::read_status_record(line)) {
        bool applied = false;
        {
            auto lock = state.lock();
            JobRef* ref = lock->find_job(job_id);
            const uint64_t now = clock();
            if (ref && status_seen(ref->edit(), *figures, now)) {
                applied = true;
                // The run's start was saved; from then on the list keeps the
                // bytes done now and then, so a window that is killed comes
                // back near where the worker's resume record left off.
                if (saved_at_ns == 0) {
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
    if (auto lanes = engine::read_lanes_line(t)) {
        change_job(state, job_id, [&](Job& job) { lanes_seen(job, *lanes); });
        return;
    }
    if (t.empty()) return;
    if (auto note = engine::read_note_line(t)) {
        // In automatic mode the wire route prints no route line of its own:
        // the session's note that it connected is the only word of which
        // transport carries the job, also after an HTTPS run handed it over.
        // Without it the card would still say the route is being chosen while
        // data moves, and a long automatic run would never be measured for its
        // server.
        if (auto route = engine::connected_route(*note))
            change_job(state, job_id, [&](Job& job) { connected_seen(job, *route); });
        if (!note->starts_with("warning")) {
            std::string phase = clean_note(*note);
            if (!phase.empty()) set_job_phase(state, job_id, phase);
        }
    }
    keep();
}

}  // namespace vantoro::desktop
