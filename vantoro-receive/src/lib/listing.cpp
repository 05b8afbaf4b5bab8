/*
 * Fetches the list of files behind a ticket and probes whether the ticket still serves them.
 * fetch_listing has read_listing_answer decode the answer, entry by entry through Decode<Listed>.
 * probe_ticket_files makes the same GET with its own timeout but judges by the status alone.
 */
#include "vantoro/receive/listing.hpp"

#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

template <>
struct Decode<receive::Listed> {
    static Result<receive::Listed> read(const Value& v) {
        receive::Listed l;
        Record r("struct Listed");
        r.required("path", l.path).required("bytes", l.bytes).defaulted("modified", l.modified);
        VT_TRY(r.read(v));
        return l;
    }
};

}  // namespace vantoro::json

namespace vantoro::receive {

Result<std::vector<Listed>> read_listing(const json::Value& files) {
    return json::Decode<std::vector<Listed>>::read(files);
}

Result<std::vector<Listed>> read_listing_answer(const json::Value& answer) {
    std::vector<Listed> files;
    json::Record r("struct Listing");
    r.field("files", json::Presence::Required, [&](const json::Value& v) -> Result<void> {
        files = VT_TRY(read_listing(v));
        return {};
    });
    VT_TRY(r.read(answer));
    // The sum is only a check and is then dropped: callers may add up the sizes in 64 bits without
    // overflow. Sizes of 2^64 - 1 and 1 together are refused.
    uint64_t total = 0;
    for (const auto& f : files) {
        if (__builtin_add_overflow(total, f.bytes, &total)) {
            return fail("the listed sizes add up to more than 64 bits");
        }
    }
    return files;
}

Result<std::vector<Listed>> fetch_listing(const HttpsClient& client, std::string_view secret) {
    return request_record(client, ticket_request(client, "GET", "files", secret, kListingTimeout),
                          read_listing_answer);
}

FilesProbe probe_ticket_files(const HttpsClient& client, std::string_view secret) {
    auto answer = send(client, ticket_request(client, "GET", "files", secret, kProbeTimeout));
    // A request that got no answer says nothing about the ticket, so it must not count as Gone.
    if (!answer) return FilesProbe::Undecided;
    uint16_t status = answer->status();
    if (status >= 200 && status <= 299) return FilesProbe::Served;
    if (status == 410) return FilesProbe::Gone;
    // The ticket is this request's only credential: a server that offers
    // ticket transfers and refuses it, or finds nothing under it, no longer
    // knows the link (a server restarted since it issued it answers so).
    if (status == 404 || status == 401) {
        return server_has_capability(client, "ticket-https") ? FilesProbe::Gone
                                                             : FilesProbe::Undecided;
    }
    // Other statuses, such as 503, do not show whether the ticket still exists.
    return FilesProbe::Undecided;
}

}  // namespace vantoro::receive
