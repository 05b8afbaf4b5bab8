/*
 * Asks the server which planned files clash with what it already holds, and can repeat the
 * question while checksums are still being worked out. check_clashes makes a single request, and
 * wait_for_clashes calls it in a loop, adding up the progress of the unfinished entries between
 * pauses. The Decode specialisations let the JSON reader build the nested records inside the
 * answer.
 */
#include "vantoro/receive/clashes.hpp"

#include "vantoro/receive/quiet_wait.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

template <>
struct Decode<receive::Arriving> {
    static Result<receive::Arriving> read(const Value& v) {
        receive::Arriving a;
        Record r("struct Arriving");
        r.defaulted("bytes", a.bytes)
            .defaulted("done", a.done)
            .defaulted("total", a.total)
            .defaulted("startedAt", a.started_at);
        VT_TRY(r.read(v));
        return a;
    }
};

// Each member is optional, so a clash the server knows little about is still read. Those it leaves
// out keep their initial values.
template <>
struct Decode<receive::Clash> {
    static Result<receive::Clash> read(const Value& v) {
        receive::Clash c;
        Record r("struct Clash");
        r.defaulted("path", c.path)
            .defaulted("folder", c.folder)
            .defaulted("bytes", c.bytes)
            .defaulted("modifiedAt", c.modified_at)
            .defaulted("checksum", c.checksum)
            .defaulted("checking", c.checking)
            .defaulted("checksumUnavailable", c.checksum_unavailable)
            .defaulted("arriving", c.arriving);
        VT_TRY(r.read(v));
        return c;
    }
};

}  // namespace vantoro::json

namespace vantoro::receive {

// The list is required, so an answer without it is an error and is not mistaken for one with no
// clashes.
Result<Found> read_found(const json::Value& v) {
    Found found;
    json::Record r("struct Found");
    r.required("clashes", found.clashes);
    VT_TRY(r.read(v));
    return found;
}

Result<Found> check_clashes(const HttpsClient& client, const engine::Ticket& ticket,
                            const std::vector<PlannedFile>& files, bool checksums) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    std::vector<json::Member> body;
    // Sent only to switch checksums off. Leaving the member out asks for them.
    if (!checksums) body.push_back({"checksum", json::Value::boolean(false)});
    body.push_back({"files", planned_files_to_json(files)});
    body.push_back({"lane", json::Value::unsigned_integer(ticket.i.front())});
    Request r = ticket_request(client, "POST", "clashes", ticket.s, kCheckTimeout);
    set_json_body(r, json::Value::object(std::move(body)));
    return request_record(client, std::move(r), read_found);
}

// Returns the latest answer when checking ends, when the callback returns false or when progress
// stalls. In the last two cases some clashes may still have checking set, so the caller must not
// assume checksums are present.
Result<Found> wait_for_clashes(const HttpsClient& client, const engine::Ticket& ticket,
                               const std::vector<PlannedFile>& files,
                               const CheckingCallback& progress, const Pacer& pacer) {
    QuietWatch<uint64_t> quiet(pacer);
    for (;;) {
        auto found = VT_TRY(check_clashes(client, ticket, files, true));
        bool checking = false;
        uint64_t done = 0, total = 0;
        for (const auto& c : found.clashes) {
            if (!c.checking) continue;
            checking = true;
            // Entries at 10 of 100 and 40 of 50 are reported together as 50 of 150.
            done += c.checking->done;
            total += c.checking->total;
        }
        if (!checking) return found;
        // Only the finished amount is watched, so a growing total alone does not count as
        // progress.
        quiet.note(done);
        // The callback runs before the quiet limit is tested, so the caller also sees the figures
        // of the final round.
        if (!progress(done, total) || quiet.expired()) return found;
        pacer.sleep(kCheckingPause, nullptr);
    }
}

}  // namespace vantoro::receive
