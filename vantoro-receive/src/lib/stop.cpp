/*
 * Asks the server to stop a ticket's lane, giving the reason as a word, and returns the server's
 * yes or no. A 404 becomes a plain false, so callers see an error only for other failures.
 */
#include "vantoro/receive/stop.hpp"

#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive {

namespace {

Result<bool> read_stopped(const json::Value& v) {
    bool stopped = false;
    json::Record r("struct Stopped");
    // Required, so that an answer without the key is an error and is not taken for "not stopped".
    r.required("stopped", stopped);
    VT_TRY(r.read(v));
    return stopped;
}

}  // namespace

Result<bool> stop_ticket(const HttpsClient& client, const engine::Ticket& ticket,
                         StopReason reason) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    Request r = ticket_request(client, "POST", "stop", ticket.s, kStopTimeout);
    // Every reason except Paused goes out as "canceled".
    set_json_body(r, json::Value::object(
                         {{"lane", json::Value::unsigned_integer(ticket.i.front())},
                          {"reason", json::Value::string(
                                         reason == StopReason::Paused ? "paused" : "canceled")}}));
    auto stopped = request_record(client, std::move(r), read_stopped);
    if (!stopped) {
        const Refused* refused = stopped.error().find_detail<Refused>();
        if (refused != nullptr && refused->status == 404) return false;
    }
    return stopped;
}

}  // namespace vantoro::receive
