/*
 * Asks the server to replace files for a ticket's lane, and later asks whether received files have
 * been put in place and which were renamed. Both go out as ticket requests whose JSON answers are
 * read by the small readers here. A batch that fails is retried path by path, and the placement
 * question is repeated while the server says it is still placing.
 */
#include "vantoro/receive/placement.hpp"

#include "vantoro/receive/answers.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

// Stands ahead of read_placed, whose list of Renamed is read through this specialization.
template <>
struct Decode<receive::Renamed> {
    static Result<receive::Renamed> read(const Value& v) {
        receive::Renamed n;
        Record r("struct Renamed");
        r.defaulted("path", n.path).defaulted("savedAs", n.saved_as);
        VT_TRY(r.read(v));
        return n;
    }
};

}  // namespace vantoro::json

namespace vantoro::receive {

namespace {

struct Placed {
    bool placing = false;
    std::vector<Renamed> renamed;
};

Result<Placed> read_placed(const json::Value& v) {
    Placed p;
    json::Record r("struct Placed");
    r.defaulted("placing", p.placing).defaulted("renamed", p.renamed);
    VT_TRY(r.read(v));
    return p;
}

// The count is required, so an answer without it is an error and not a zero.
Result<uint64_t> read_replacing(const json::Value& v) {
    uint64_t replacing = 0;
    json::Record r("struct Replacing");
    r.required("replacing", replacing);
    VT_TRY(r.read(v));
    return replacing;
}

}  // namespace

Result<uint64_t> replace_files(const HttpsClient& client, const engine::Ticket& ticket,
                               const std::vector<std::string>& paths) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    std::vector<json::Value> items;
    items.reserve(paths.size());
    for (const auto& p : paths) items.push_back(json::Value::string(p));
    Request r = ticket_request(client, "POST", "replace", ticket.s, kDefaultRequestTimeout);
    set_json_body(r, json::Value::object({{"lane", json::Value::unsigned_integer(ticket.i.front())},
                                          {"paths", json::Value::array(std::move(items))}}));
    return request_record(client, std::move(r), read_replacing);
}

// Returns the paths that could not be replaced. One request for the whole list is tried first;
// only when it fails is each path sent alone, so that one bad path does not hold back the others.
// With a, b and c where only b is refused, that makes four requests and returns b.
std::vector<std::string> request_replacements(const HttpsClient& client,
                                              const engine::Ticket& ticket,
                                              const std::vector<std::string>& paths) {
    if (paths.empty() || replace_files(client, ticket, paths)) return {};
    std::vector<std::string> refused;
    for (const auto& p : paths) {
        if (!replace_files(client, ticket, {p})) refused.push_back(p);
    }
    return refused;
}

// An empty list has three meanings here: nothing was renamed, the server answered 404, or it was
// still placing after kPlacedAttempts tries. Other failures are returned at once, without another
// try.
Result<std::vector<Renamed>> report_placed(const HttpsClient& client, std::string_view secret,
                                           const Pacer& pacer) {
    for (int attempt = 0; attempt < kPlacedAttempts; ++attempt) {
        Request r = ticket_request(client, "POST", "placed", secret, kPlacedTimeout);
        set_json_body(r, json::Value::object());
        auto placed = request_record(client, std::move(r), read_placed);
        if (!placed) {
            const Refused* refused = placed.error().find_detail<Refused>();
            if (refused != nullptr && refused->status == 404) return std::vector<Renamed>{};
            return std::unexpected(std::move(placed).error());
        }
        if (!placed->placing) return std::move(placed->renamed);
        // A null stop flag means this pause cannot be cut short.
        pacer.sleep(kPlacedPause, nullptr);
    }
    return std::vector<Renamed>{};
}

}  // namespace vantoro::receive
