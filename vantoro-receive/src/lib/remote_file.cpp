/*
 * Asks the server about the file behind a ticket's lane, and can wait while the server is still
 * working out its checksum. Each question is a separate POST, and the waiting function repeats it
 * until the answer no longer carries a checking state, the callback declines, or progress has been
 * quiet too long. An answer without a file is a success holding nullopt, kept apart from an error.
 */
#include "vantoro/receive/remote_file.hpp"

#include "vantoro/receive/quiet_wait.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::json {

template <>
struct Decode<receive::RemoteFile> {
    static Result<receive::RemoteFile> read(const Value& v) {
        receive::RemoteFile f;
        Record r("struct RemoteFile");
        r.defaulted("bytes", f.bytes)
            .defaulted("modifiedAt", f.modified_at)
            .defaulted("checksum", f.checksum)
            .defaulted("checking", f.checking)
            .defaulted("checksumUnavailable", f.checksum_unavailable);
        VT_TRY(r.read(v));
        return f;
    }
};

}  // namespace vantoro::json

namespace vantoro::receive {

Result<std::optional<RemoteFile>> read_remote_file_answer(const json::Value& v) {
    std::optional<RemoteFile> file;
    json::Record r("struct RemoteFileAnswer");
    r.defaulted("file", file);
    VT_TRY(r.read(v));
    return file;
}

Result<std::optional<RemoteFile>> remote_file(const HttpsClient& client,
                                              const engine::Ticket& ticket, uint64_t bytes,
                                              bool checksum) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    std::vector<json::Member> body;
    body.push_back({"bytes", json::Value::unsigned_integer(bytes)});
    // The checksum key is sent only to decline one; a request that wants it leaves the key out.
    if (!checksum) body.push_back({"checksum", json::Value::boolean(false)});
    body.push_back({"lane", json::Value::unsigned_integer(ticket.i.front())});
    Request r = ticket_request(client, "POST", "file", ticket.s, kCheckTimeout);
    set_json_body(r, json::Value::object(std::move(body)));
    return request_record(client, std::move(r), read_remote_file_answer);
}

// The returned file may still have checking set, when progress returned false or the quiet watch
// expired, so callers must look at it before relying on the checksum.
Result<std::optional<RemoteFile>> wait_for_remote_file(const HttpsClient& client,
                                                       const engine::Ticket& ticket, uint64_t bytes,
                                                       const CheckingCallback& progress,
                                                       const Pacer& pacer) {
    QuietWatch<uint64_t> quiet(pacer);
    for (;;) {
        auto file = VT_TRY(remote_file(client, ticket, bytes, true));
        if (!file || !file->checking) return file;
        // The new count is noted before expired() is asked, so that progress made in this round is
        // taken into account.
        quiet.note(file->checking->done);
        if (!progress(file->checking->done, file->checking->total) || quiet.expired()) return file;
        pacer.sleep(kCheckingPause, nullptr);
    }
}

}  // namespace vantoro::receive
