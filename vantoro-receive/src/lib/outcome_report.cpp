/*
 * Posts how one lane of a ticket ended, as a word and a byte count, and gives the caller no sign
 * of failure. The overloads feed one another: ticket text is parsed, the parsed ticket goes to a
 * detached thread, and that thread builds a client and sends. A step that fails ends the chain
 * quietly.
 */
#include "vantoro/receive/outcome_report.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::receive {

void report_lane_outcome(const HttpsClient& client, const engine::Ticket& ticket,
                         std::string_view word, uint64_t bytes) {
    // The lane reported is the first entry of ticket.i, and front() on an empty list is undefined.
    if (ticket.i.empty()) return;
    Request r = ticket_request(client, "POST", "outcome", ticket.s, kOutcomeTimeout);
    set_json_body(r, json::Value::object({{"bytes", json::Value::unsigned_integer(bytes)},
                                          {"lane", json::Value::unsigned_integer(ticket.i.front())},
                                          {"outcome", json::Value::string(std::string(word))}}));
    (void)send_expecting_json(client, std::move(r));
}

void report_lane_outcome(const engine::Ticket& ticket, std::string_view word, uint64_t bytes) {
    auto client = ticket_client(ticket);
    if (client) report_lane_outcome(*client, ticket, word, bytes);
}

void start_lane_outcome_report(engine::Ticket ticket, std::string word, uint64_t bytes) {
    // The lambda owns the ticket and the word, because the detached thread can outlive this call
    // and its arguments.
    auto thread = spawn_named("vantoro-outcome", [t = std::move(ticket), w = std::move(word),
                                                  bytes] { report_lane_outcome(t, w, bytes); });
    if (thread) thread->detach();
}

void start_lane_outcome_report(std::string_view ticket_text, std::string word, uint64_t bytes) {
    auto ticket = engine::parse_ticket(ticket_text);
    if (ticket) start_lane_outcome_report(std::move(*ticket), std::move(word), bytes);
}

}  // namespace vantoro::receive
