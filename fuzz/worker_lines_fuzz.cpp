// What passes between the window and a transfer worker, read whatever it
// holds: the job on the worker's standard input, the outcome line on its
// standard output and the progress lines on its standard error. A job or an
// outcome that reads is written back to text that reads the same; the
// progress reader keeps its pending line and its tail within their bounds.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/desktop/run/progress_lines.hpp"
#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void worker_job(std::string_view text) {
    auto first = read_worker_job(text);
    if (!first) return;
    auto again = read_worker_job(worker_job_to_json(*first));
    check(again && *again == *first);
}

void outcome(std::string_view text) {
    auto first = read_outcome(text);
    if (!first) return;
    auto again = read_outcome(outcome_to_json(*first));
    check(again && *again == *first);
}

void progress(std::string_view text) {
    // One state for the whole run: what a line does to the job is what the
    // reader's own tests check; here only that no line breaks it.
    static const std::shared_ptr<AppState> state = load_state(Store{}, "/bin/true", "/dl", {});
    {
        auto lock = state->lock();
        lock->jobs.clear();
        Job job;
        job.id = 1;
        job.state = JobState::Running;
        job.ticket.size = 1000;
        lock->jobs.emplace_back(std::move(job));
    }
    ProgressReader reader{*state, 1, {}, {}};
    const size_t half = text.size() / 2;
    reader.feed(text.substr(0, half));
    reader.feed(text.substr(half));
    check(reader.pending_line.size() <= kPendingLineMax);
    check(reader.tail.size() <= kStderrTailLines);
    (void)reader.tail_text();

    (void)engine::read_status_record(text);
    (void)engine::read_route_line(text);
    (void)engine::read_step_line(text);
    (void)engine::read_reused_line(text);
    (void)engine::read_lanes_line(text);
    (void)engine::read_note_line(text);
    (void)engine::connected_route(text);
    (void)clean_note(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    worker_job(text);
    outcome(text);
    progress(text);
    return 0;
}
