/*
 * Exchanges short messages with the server about a job, apart from the transfer itself. Status
 * words and stop requests go out only when the ticket text can be read into a ticket. A stop
 * request runs on its own thread and returns a handle, so that callers can wait for it up to a
 * deadline. Renamed uploads are fetched on the calling thread and turned into the job's message.
 */
#include "vantoro/desktop/run/server_reports.hpp"

#include <atomic>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/outcome_report.hpp"
#include "vantoro/receive/placement.hpp"
#include "vantoro/receive/stop.hpp"

namespace vantoro::desktop {

void spawn_job_report(const std::optional<TicketText>& ticket, std::string word, uint64_t bytes) {
    if (ticket && ticket->read())
        receive::start_lane_outcome_report(*ticket->read(), std::move(word), bytes);
}

// The flag is shared by the thread and the returned handle. It is set once the attempt is over,
// also when no client could be made, so it doesn't tell whether the server agreed.
std::optional<TicketStop> spawn_ticket_stop(const std::optional<TicketText>& ticket,
                                            StopReason reason) {
    if (!ticket || !ticket->read()) return std::nullopt;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_named("vantoro-stop", [t = *ticket->read(), reason, finished] {
        const auto word = reason == StopReason::Pause ? receive::StopReason::Paused
                                                      : receive::StopReason::Canceled;
        if (auto client = receive::ticket_client(t)) (void)receive::stop_ticket(*client, t, word);
        finished->store(true);
    });
    if (!thread) return std::nullopt;
    return TicketStop{std::move(*thread), finished};
}

// Expects at least one pair, which the caller below ensures. One pair names both the old and the
// new name; with two, the text gives the count and lists only the saved names, joined by a comma.
std::string renamed_message(const std::vector<std::pair<std::string, std::string>>& renamed) {
    if (renamed.size() == 1)
        return "A different " + renamed[0].first +
               " reached the server first, so yours was saved as " + renamed[0].second + ".";
    std::string list;
    for (const auto& [path, saved_as] : renamed) {
        if (!list.empty()) list += ", ";
        list += saved_as;
    }
    return "Different files with " + std::to_string(renamed.size()) +
           " of these names reached the server first, so yours were saved as " + list + ".";
}

void report_renamed_uploads(AppState& state, uint64_t job_id) {
    auto job = clone_job_by_id(state, job_id);
    if (!job || !job->ticket_text) return;
    const auto& ticket = job->ticket_text->read();
    if (!ticket || ticket->v < 2 || ticket->d != "upload") return;
    auto client = receive::ticket_client(*ticket);
    if (!client) return;
    auto renamed = receive::report_placed(*client, ticket->s);
    if (!renamed || renamed->empty()) return;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& r : *renamed) pairs.emplace_back(r.path, r.saved_as);
    {
        auto lock = state.lock();
        // The server was asked with a clone of the job, so the live one is looked up again and may
        // have been removed meanwhile.
        JobRef* ref = lock->find_job(job_id);
        if (!ref) return;
        ref->edit().message = renamed_message(pairs);
        lock.save_jobs();
    }
    pump_jobs(state);
}

}  // namespace vantoro::desktop
