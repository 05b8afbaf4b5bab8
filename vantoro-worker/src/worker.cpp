/*
 * Runs one job from standard input to an exit code. The text is read whole, checked as UTF-8 and
 * parsed into a job and then its ticket; an optional delta step may find bytes to reuse, and a
 * chosen route does the transfer. A failure in reading, parsing or the file check becomes a failed
 * outcome and skips the later stages, so worker_main prints it the same way as a result. Routes
 * and the delta step come in as arguments, so run_worker_input can be driven without the real
 * ones.
 */
#include "vantoro/worker/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/worker/route/file_to_send.hpp"
#include "vantoro/worker/route/stop_signal.hpp"

namespace vantoro::desktop {

namespace {

std::mutex& stdin_lock() {
    static std::mutex m;
    return m;
}

// Returns only at end of input, so the sender has to close its end before the job can start. A
// read cut short by a signal is tried again.
Result<std::string> read_standard_input() {
    std::lock_guard lock(stdin_lock());
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Outcome run_worker_input(const Result<std::string>& input, const RouteSeams& seams,
                         const DeltaStep& delta) {
    if (!input) return failed_outcome(input.error().context("no job given"));
    if (!valid_utf8(*input))
        return failed_outcome(Error("the job is not UTF-8 text").context("no job given"));
    auto job = read_worker_job(*input);
    if (!job) return failed_outcome(std::move(job).error().context("the job is not readable"));
    // The window process trusts the certificates the user added; so must
    // every client this run builds.
    if (!job->trusted.empty()) tls::set_added_certificates(tls::pem_certificates(job->trusted));
    auto ticket = engine::parse_ticket(job->ticket);
    if (!ticket) return failed_outcome(ticket.error());
    // A handed-off file is looked at before any route reads it by its path.
    if (job->pinned) {
        // The descriptor serves only as a check and is closed at once.
        auto fd = open_file_to_send(*job);
        if (!fd) return failed_outcome(std::move(fd).error());
        ::close(*fd);
    }
    std::optional<DeltaPrepared> prep;
    // An empty delta function skips the step, as does a ticket of another version; both leave the
    // reused count at 0 and the hint unset.
    if (ticket->v == 1 && delta) prep = delta(*job, *ticket);
    const uint64_t reused_bytes = prep ? prep->reused : 0;
    Outcome outcome =
        run_chosen_route(*ticket, *job, prep ? prep->hint : std::nullopt, reused_bytes, seams);
    outcome.reused_bytes = reused_bytes;
    // Comes after the route because the outcome helps decide whether the list may be kept.
    if (prep) keep_chunk_list(*job, *prep, outcome);
    return outcome;
}

int worker_main() {
    watch_stop_signal();
    const Outcome outcome =
        after_stop(run_worker_input(read_standard_input(), worker_route_seams(),
                                    [](const WorkerJob& job, const engine::Ticket& ticket) {
                                        return prepare_delta(job, ticket);
                                    }));
    print_outcome_once(outcome);
    return outcome.ok ? 0 : 1;
}

}  // namespace vantoro::desktop
