/*
 * Fetches the server's manifest for the first lane of a ticket and sorts the answer by HTTP
 * status. A 200 yields a chunk list together with the modification time from a response header, a
 * 202 yields progress figures, and a 204 leaves the answer as constructed. Other statuses go
 * through check_response, whose error reaches the caller. The upload side calls this through
 * prefetch_manifest for its effect on the server and uses offers_no_delta to tell a missing
 * endpoint from a real failure.
 */
#include "vantoro/receive/delta/manifest.hpp"

#include <limits>

#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::receive {

namespace {

Result<CheckingProgress> read_reading(const json::Value& v) {
    CheckingProgress progress;
    json::Record r("struct Reading");
    r.required("checking", progress);
    VT_TRY(r.read(v));
    return progress;
}

}  // namespace

// Accepts an optional sign followed by decimal digits and nothing else: "+5" gives 5 and "-5"
// gives -5, while "5s", "" and a value beyond int64_t give nullopt.
std::optional<int64_t> read_mtime_header(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x21 || u > 0x7e)) return std::nullopt;
    }
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // A lone "+" or "-" ends up here too, since its sign has been removed.
    if (value.empty()) return std::nullopt;
    // Accumulated on the negative side, which holds the one extra value.
    int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n))
            return std::nullopt;
    }
    if (negative) return n;
    // "9223372036854775808" reaches the minimum without overflow, but has no positive counterpart,
    // so negating it would overflow. With a leading minus the same digits are valid and were
    // returned above.
    if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -n;
}

Result<ManifestAnswer> fetch_manifest(const HttpsClient& client, const engine::Ticket& ticket) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    Request r = ticket_request(client, "POST", "manifest", ticket.s, kManifestTimeout);
    set_json_body(r,
                  json::Value::object({{"lane", json::Value::unsigned_integer(ticket.i.front())}}));
    auto sent = send(client, std::move(r));
    if (!sent) return fail(describe_transport_error(client, sent.error()));
    Answer answer = std::move(*sent);
    ManifestAnswer out;
    switch (answer.status()) {
        case 200: {
            // The header is checked before the body is read, so a missing or malformed time fails
            // without waiting for the chunk list.
            auto header = answer.header("x-vantoro-mtime");
            auto mtime = header ? read_mtime_header(*header) : std::nullopt;
            if (!mtime) return fail("the server did not say when its file was changed");
            auto body = answer.read_body();
            if (!body) return fail(describe_transport_error(client, body.error()));
            auto list = VT_TRY(engine::delta::read_chunk_list(
                std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size())));
            out.kind = ManifestAnswer::Kind::Ready;
            out.manifest = Manifest{std::move(list), *mtime};
            return out;
        }
        case 202: {
            auto body = answer.read_body();
            if (!body) return fail(not_understood(client, std::move(body).error()));
            auto progress = json::read_document(*body, read_reading);
            if (!progress) return fail(not_understood(client, std::move(progress).error()));
            out.kind = ManifestAnswer::Kind::Computing;
            out.progress = *progress;
            return out;
        }
        case 204:
            return out;
        default:
            // A status that check_response accepts also returns the answer as constructed.
            VT_TRY(check_response(client, std::move(answer)));
            return out;
    }
}

// A 403, a 503 or a transport failure gives false, so callers still report those as errors.
bool offers_no_delta(const Error& e) {
    const Refused* refused = e.find_detail<Refused>();
    return refused != nullptr && (refused->status == 404 || refused->status == 405);
}

void prefetch_manifest(const HttpsClient& client, const engine::Ticket& ticket) {
    (void)fetch_manifest(client, ticket);
}

}  // namespace vantoro::receive
