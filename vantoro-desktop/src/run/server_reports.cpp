#include "vantoro/desktop/run/server_reports.hpp"

#include <atomic>

#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/engine/ticket/address.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

namespace {

std::optional<receive::HttpsClient> client_of(const engine::Ticket& ticket) {
    auto client = client_for_server(engine::https_base_url(ticket));
    if (!client) return std::nullopt;
    return std::move(*client);
}

}  // namespace

void report_lane_outcome(const engine::Ticket& ticket, std::string_view word, uint64_t bytes) {
    if (ticket.i.empty()) return;
    auto client = client_of(ticket);
    if (!client) return;
    json::Writer body;
    body.begin_object()
        .field("lane", uint64_t{ticket.i.front()})
        .field("outcome", std::string(word))
        .field("bytes", bytes)
        .end_object();
    auto r = receive::ticket_request(*client, "POST", "outcome", ticket.s, kOutcomeTimeout);
    receive::set_json_body(r, body.take());
    auto answer = receive::send(*client, std::move(r));
    if (answer) (void)answer->read_body();
}

Result<bool> stop_ticket(const receive::HttpsClient& client, const engine::Ticket& ticket,
                         StopReason reason) {
    if (ticket.i.empty()) return false;
    json::Writer body;
    body.begin_object()
        .field("lane", uint64_t{ticket.i.front()})
        .field("reason", std::string(reason == StopReason::Pause ? "paused" : "canceled"))
        .end_object();
    auto r = receive::ticket_request(client, "POST", "stop", ticket.s, kStopTimeout);
    receive::set_json_body(r, body.take());
    auto answer = VT_TRY(receive::send(client, std::move(r)));
    if (answer.status() == 404) return false;
    if (answer.status() < 200 || answer.status() > 299)
        return fail("the server refused the stop with status " + std::to_string(answer.status()));
    const std::string text = VT_TRY(answer.read_body());
    auto root = VT_TRY(json::parse(text));
    if (!root.is_object()) return false;
    const json::Value* stopped = root.find("stopped");
    return stopped && stopped->kind() == json::Kind::Bool && stopped->as_bool();
}

void spawn_job_report(const std::optional<std::string>& ticket_text, std::string word,
                      uint64_t bytes) {
    if (!ticket_text) return;
    auto ticket = engine::parse_ticket(*ticket_text);
    if (!ticket) return;
    auto thread = spawn_named("vantoro-outcome", [t = std::move(*ticket), w = std::move(word),
                                                  bytes] { report_lane_outcome(t, w, bytes); });
    if (thread) thread->detach();
}

std::optional<TicketStop> spawn_ticket_stop(const std::optional<std::string>& ticket_text,
                                            StopReason reason) {
    if (!ticket_text) return std::nullopt;
    auto ticket = engine::parse_ticket(*ticket_text);
    if (!ticket) return std::nullopt;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_named("vantoro-stop", [t = std::move(*ticket), reason, finished] {
        if (auto client = client_of(t)) (void)stop_ticket(*client, t, reason);
        finished->store(true);
    });
    if (!thread) return std::nullopt;
    return TicketStop{std::move(*thread), finished};
}

}  // namespace vantoro::desktop
