#include "vantoro/desktop/run/server_reports.hpp"

#include <atomic>

#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/engine/ticket/address.hpp"
#include "vantoro/receive/outcome_report.hpp"
#include "vantoro/receive/stop.hpp"

namespace vantoro::desktop {

namespace {

std::optional<receive::HttpsClient> client_of(const engine::Ticket& ticket) {
    auto client = client_for_server(engine::https_base_url(ticket));
    if (!client) return std::nullopt;
    return std::move(*client);
}

}  // namespace

void spawn_job_report(const std::optional<std::string>& ticket_text, std::string word,
                      uint64_t bytes) {
    if (ticket_text) receive::start_lane_outcome_report(*ticket_text, std::move(word), bytes);
}

std::optional<TicketStop> spawn_ticket_stop(const std::optional<std::string>& ticket_text,
                                            StopReason reason) {
    if (!ticket_text) return std::nullopt;
    auto ticket = engine::parse_ticket(*ticket_text);
    if (!ticket) return std::nullopt;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_named("vantoro-stop", [t = std::move(*ticket), reason, finished] {
        const auto word = reason == StopReason::Pause ? receive::StopReason::Paused
                                                      : receive::StopReason::Canceled;
        if (auto client = client_of(t)) (void)receive::stop_ticket(*client, t, word);
        finished->store(true);
    });
    if (!thread) return std::nullopt;
    return TicketStop{std::move(*thread), finished};
}

}  // namespace vantoro::desktop
