/*
 * Answers the HTTP requests of a file drop portal: a code is redeemed for an upload token, the
 * token gets a ticket for a list of files, and finish and status then report on what arrived. A
 * code moves its DropBox into a Submission, which is found by its token from then on and carries
 * the planned files, the finished flag and the poll count between requests. Files are looked for
 * under the root in a folder named after the submission's id. One mutex guards the codes, the
 * submissions and the counter behind their names.
 */
#include "vantoro/testserver/receive_portal.hpp"

#include <blake3.h>

#include <fstream>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/portal/limits.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::testserver {
namespace {

Script json_answer(std::string body) {
    Script s;
    s.body = std::move(body);
    return s;
}

// The BLAKE3 of a file as 64 lower-case hex digits; empty when unreadable.
std::string file_blake3(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::vector<char> buf(1 << 16);
    // The last read usually hits the end and fails, yet gcount still tells how many bytes it
    // brought. A file of 70000 bytes is hashed as 65536 and then 4464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        blake3_hasher_update(&h, buf.data(), static_cast<size_t>(in.gcount()));
    }
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return hex_encode(out);
}

// The planned files of a ticket request's body {"files": [{path, bytes}]}.
Result<std::vector<engine::PlannedFile>> read_files(std::string_view body) {
    return json::read_document(
        body, [](const json::Value& root) -> Result<std::vector<engine::PlannedFile>> {
            const json::Value* files = root.is_object() ? root.find("files") : nullptr;
            if (files == nullptr || !files->is_array()) return fail("no list of files");
            std::vector<engine::PlannedFile> out;
            for (const auto& item : files->items()) {
                engine::PlannedFile f;
                json::Record r("struct RequestFile");
                r.required("path", f.path).required("bytes", f.size);
                // A bad item ends the whole list with an error, so a caller never gets part of it.
                VT_TRY(r.read(item));
                const std::filesystem::path path(f.path);
                if (f.path.empty() || path.is_absolute())
                    return fail("a path outside the submission");
                // Whole path components are compared, without normalising: "a/../b" is refused
                // although it would stay inside, while "a..b" passes.
                for (const auto& part : path)
                    if (part == "..") return fail("a path outside the submission");
                out.push_back(std::move(f));
            }
            return out;
        });
}

}  // namespace

Script refusal(uint16_t status, std::string_view code, std::string_view message) {
    json::Writer w;
    w.begin_object().key("error").begin_object().field("code", code).field("message", message);
    w.end_object().end_object();
    Script s;
    s.status = status;
    s.body = w.take();
    return s;
}

ReceivePortal::ReceivePortal(std::filesystem::path root, TransferServer* transfers,
                             uint16_t https_port)
    : root_(std::move(root)), transfers_(transfers), https_port_(https_port) {}

std::string ReceivePortal::add_box(DropBox box) {
    std::lock_guard lock(mu_);
    // Codes, submission ids and tokens draw on the same counter, so their numbers do not run
    // without gaps within one kind.
    std::string code = "code-" + std::to_string(next_++);
    codes_.emplace(code, std::move(box));
    return code;
}

// An unknown token gives an empty path, which callers must tell apart from a real folder.
std::filesystem::path ReceivePortal::submission_folder(const std::string& upload_token) const {
    std::lock_guard lock(mu_);
    auto it = submissions_.find(upload_token);
    return it == submissions_.end() ? std::filesystem::path() : root_ / it->second.id;
}

// Returns nullopt for a path outside the portal's prefix, so the caller can try something else.
// The lock is held until the answer is built, so the private handlers called from here must not
// take mu_ again; it also keeps the Submission reference they get valid.
std::optional<Script> ReceivePortal::answer(const ReceivedRequest& request) {
    if (!request.path.starts_with(kPortalPrefix)) return std::nullopt;
    const std::string endpoint = request.path.substr(kPortalPrefix.size());
    std::lock_guard lock(mu_);
    // Redeeming comes before the token lookup because the client has no token yet. Any other
    // method on "redeem" falls through to the 404 below, as that name is not in the known list.
    if (endpoint == "redeem" && request.method == "POST") return redeem(request);
    const auto token = request.header("x-vantoro-upload");
    auto it = token ? submissions_.find(*token) : submissions_.end();
    const bool known = endpoint == "ticket" || endpoint == "finish" || endpoint == "status";
    // The order sets which refusal wins: an unknown endpoint gives 404 even without a token, a
    // missing or unknown token gives 401, and only then does a wrong method give 405.
    if (!known) return refusal(404, "not_found", "");
    if (it == submissions_.end()) return refusal(401, "unauthorized", "");
    if (endpoint == "ticket" && request.method == "POST") return ticket(it->second, request);
    if (endpoint == "finish" && request.method == "POST") return finish(it->second);
    if (endpoint == "status" && request.method == "GET") return status(it->second);
    return refusal(405, "method", "");
}

Script ReceivePortal::redeem(const ReceivedRequest& request) {
    std::string code;
    auto read = json::read_document(request.body, [&](const json::Value& v) -> Result<void> {
        json::Record r("struct Redeem");
        r.required("code", code);
        return r.read(v);
    });
    // A body that cannot be read leaves the codes untouched, so the client can try again with the
    // same code.
    if (!read) return refusal(400, "bad_request", "The request could not be read.");
    auto box = codes_.find(code);
    if (box == codes_.end()) return refusal(404, "not_found", "");
    Submission s;
    s.box = std::move(box->second);
    // A code works once: its box is moved out and the entry erased, so a second redeem of it gets
    // 404.
    codes_.erase(box);
    s.id = "submission-" + std::to_string(next_++);
    // A box may bring its own submission id for the client to see. The folder and the ticket still
    // use s.id, so the two can differ.
    if (s.box.send.submission_id.empty()) s.box.send.submission_id = s.id;
    const std::string token = "upload-" + std::to_string(next_++) + "-" + s.id;
    std::filesystem::create_directories(root_ / s.id);

    json::Writer w;
    w.begin_object().field("uploadToken", token).key("send");
    receive::write_send_info(w, s.box.send);
    w.end_object();
    // The submission is moved into the map last, after the answer has been written from
    // s.box.send.
    submissions_.emplace(token, std::move(s));
    return json_answer(w.take());
}

// Checks the wanted files against the box's limits and answers with an upload ticket. A refused
// list leaves the earlier one in place, while an accepted one replaces it, and finish and the
// receipt go by the latest.
Script ReceivePortal::ticket(Submission& s, const ReceivedRequest& request) {
    auto files = read_files(request.body);
    if (!files) return refusal(400, "bad_request", "The list of files could not be read.");
    const auto problems = receive::limits_text(s.box.send, *files);
    // Several limits may be broken at once; the client is told the first.
    if (!problems.empty()) return refusal(422, "limits", problems.front());
    s.files = std::move(*files);

    engine::Ticket t;
    if (transfers_ != nullptr) {
        // The sent tree arrives as the submission's folder itself: its files
        // under their paths in the send, where the finish looks for them.
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        spec.path = root_;
        spec.name = s.id;
        spec.https_port = https_port_;
        t = transfers_->issue(spec).ticket();
    } else {
        t.h = "127.0.0.1";
        t.p = 9;
        t.i = {1};
        t.s = "portal";
        t.d = "upload";
    }
    // These fields are set for both branches, over whatever the issued ticket held. Files of 10
    // and 20 bytes give b = 30 and c = 2.
    t.v = 2;
    t.n = s.id;
    uint64_t total = 0;
    for (const auto& f : s.files) total += f.size;
    t.b = total;
    t.c = s.files.size();

    json::Writer w;
    w.begin_object()
        .field("ticketId", "ticket-" + s.id)
        .field("ticket", engine::ticket_to_text(t))
        .field("expiresAt", "2099-01-01T00:00:00Z")
        .end_object();
    return json_answer(w.take());
}

// Hashes the files from disk on each call, so the checksums describe what is there now, while the
// sizes are the planned ones. A file that cannot be read gets an empty checksum.
receive::Receipt ReceivePortal::receipt(const Submission& s, std::string scan_state) const {
    receive::Receipt r;
    r.submission_id = s.box.send.submission_id;
    r.scan_state = std::move(scan_state);
    for (const auto& f : s.files) {
        receive::ReceiptFile rf;
        rf.path = f.path;
        rf.bytes = f.size;
        rf.checksum = file_blake3(root_ / s.id / f.path);
        r.bytes += f.size;
        r.files.push_back(std::move(rf));
    }
    return r;
}

Script ReceivePortal::finish(Submission& s) {
    for (const auto& f : s.files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(root_ / s.id / f.path, ec);
        // A missing file and one of another size both mean that the upload is not complete. The
        // client may call finish again, since nothing has changed yet.
        if (ec || size != f.size)
            return refusal(409, "still_arriving", "The files are still arriving.");
    }
    s.finished = true;
    json::Writer w;
    receive::write_receipt(w, receipt(s, s.box.send.scanning ? "pending" : "clean"));
    Script answer = json_answer(w.take());
    if (s.box.slow_finish) answer.stall_after = 0;
    return answer;
}

Script ReceivePortal::status(Submission& s) {
    if (!s.finished) return refusal(409, "not_finished", "The submission is not finished.");
    // The count before this poll picks the state. With pending_polls 2 and scanning_polls 1, polls
    // 0 and 1 say pending, poll 2 says scanning, and from poll 3 on the verdict is given. Polls
    // refused before the finish do not count.
    const size_t n = s.status_polls++;
    std::string state = s.box.verdict;
    // Without scanning the answer is "clean" from the first poll, whatever verdict the box holds.
    if (!s.box.send.scanning)
        state = "clean";
    else if (n < s.box.pending_polls)
        state = "pending";
    else if (n < s.box.pending_polls + s.box.scanning_polls)
        state = "scanning";
    json::Writer w;
    w.begin_object().field("state", state).field("via", "portal").key("receipt");
    receive::write_receipt(w, receipt(s, state));
    w.end_object();
    return json_answer(w.take());
}

}  // namespace vantoro::testserver
