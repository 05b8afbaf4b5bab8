/*
 * Answers the ticket routes of a test server: it lists and serves files, takes uploads by parts or
 * by ranges, and keeps the counts and bodies a test reads back. The constructor registers one
 * route; its handler finds the ticket by a request header, picks the endpoint, and hands what it
 * does not know to TicketChecks. An upload is opened first, then filled part by part, then
 * finished, which moves the part file to its target. One mutex guards the shared maps and another
 * belongs to the single upload. A record beside the part file lets an interrupted upload go on
 * later.
 */
#include "vantoro/testserver/ticket_api.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <thread>

#include "blake3.h"
#include "ticket_checks.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::testserver {

namespace fs = std::filesystem;

namespace {

// handle() cuts this many characters off the request path, so the closing slash has to stay for
// endpoint names to begin without one.
constexpr std::string_view kPrefix = "/api/v1/transfers/ticket/";

void answer_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// The literals leave out the quotes around the two values because append_string writes them. An
// empty message leaves its key out altogether.
void answer_error(httplib::Response& res, int status, const std::string& code,
                  const std::string& message = "") {
    std::string body = R"({"error":{"code":)";
    json::append_string(body, code);
    if (!message.empty()) {
        body += R"(,"message":)";
        json::append_string(body, message);
    }
    body += "}}";
    answer_json(res, status, body);
}

// A relative path of plain names, so it stays inside the folder it joins.
std::optional<fs::path> inside(const fs::path& folder, const std::string& rel) {
    if (rel.empty()) return std::nullopt;
    fs::path out = folder;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string piece = rel.substr(at, slash == std::string::npos ? slash : slash - at);
        // An empty piece stands for a leading, doubled or trailing slash, so "/a", "a//b" and "a/"
        // are refused along with "." and "..". A zero byte would end the path early where a C call
        // reads it.
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos)
            return std::nullopt;
        out /= piece;
        if (slash == std::string::npos) return out;
        at = slash + 1;
    }
}

// Returns both ends inclusive. With size 100, "bytes=10-19" gives (10, 19) and "bytes=90-" gives
// (90, 99). The form "bytes=-5", a list of ranges, and an end at or past the size give nullopt.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(const std::string& value, uint64_t size) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    std::string spec = value.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<uint64_t> {
        // The largest number of 19 digits still fits in 64 bits, so the multiplication below
        // cannot wrap.
        if (t.empty() || t.size() > 19) return std::nullopt;
        uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v;
    };
    auto first = number(std::string_view(spec).substr(0, dash));
    auto tail = std::string_view(spec).substr(dash + 1);
    auto last = tail.empty() ? std::optional<uint64_t>(size - 1) : number(tail);
    if (!first || !last || *first > *last || *last >= size) return std::nullopt;
    return std::make_pair(*first, *last);
}

}  // namespace

// An upload in progress. Outside the unnamed namespace: the API's state, a
// class the header names, holds them.
struct ApiUpload {
    // handle() compares this with the ticket of the request, so an upload id works only together
    // with the ticket that opened it.
    std::string secret;
    fs::path target;
    fs::path part;
    uint64_t size = 0;
    uint64_t part_bytes = 0;
    // The client file's time in seconds, as its wire session offers it, so
    // the part file's record serves both routes.
    std::optional<int64_t> mtime;
    // Guards `ranges`. It is also held while put_part writes the record and while finish hashes
    // and renames, so these cannot overlap for one upload.
    std::mutex mutex;
    engine::RangeList ranges;  // sorted, merged

    // Rounds up so that a short last part counts: size 10 with parts of 4 gives (10 + 3) / 4 = 3.
    // A part size of zero gives no parts instead of a division by zero.
    uint64_t part_count() const {
        return part_bytes == 0 ? 0 : (size + part_bytes - 1) / part_bytes;
    }
    // Asks for one range that covers the half-open span from a to b. Two ranges that merely touch
    // would not count, which is why the list has to stay merged.
    bool holds(uint64_t a, uint64_t b) const {
        for (const auto& r : ranges)
            if (r.start <= a && b <= r.end) return true;
        return false;
    }
};

namespace {

// "{size}-{mtime ns}": the time in whole seconds. A time of today in
// nanoseconds has 19 digits, so the number is read to the full 64 bits.
std::optional<int64_t> fingerprint_seconds(const std::string& print) {
    const size_t dash = print.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string_view ns = std::string_view(print).substr(dash + 1);
    // The digit check also turns away a minus sign, which from_chars would accept.
    if (ns.empty() || ns.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(ns.data(), ns.data() + ns.size(), value);
    if (ec != std::errc() || end != ns.data() + ns.size()) return std::nullopt;
    // The division drops the fraction: "10-1700000000999999999" gives 1700000000. A number too
    // large for the type was already turned away through `ec`.
    return value / 1'000'000'000;
}

// Hands a request body on in pieces of up to 1 MiB: the library reads it
// 4 KiB at a time, too little to hash or write at speed. `take` (bytes →
// bool) returns false to stop; so does this, then.
template <typename Take>
bool read_in_large_pieces(const httplib::ContentReader& reader, Take&& take) {
    constexpr size_t kPiece = 1 << 20;
    std::vector<char> piece;
    piece.reserve(kPiece);
    bool ok = true;
    reader([&](const char* d, size_t n) {
        while (n > 0) {
            // Takes no more than still fits, so the piece keeps to its reserved 1 MiB. When a
            // block crosses that limit, the loop hands the full piece on and puts the rest into
            // the next one.
            size_t k = std::min(n, kPiece - piece.size());
            piece.insert(piece.end(), d, d + k);
            d += k;
            n -= k;
            if (piece.size() == kPiece) {
                // Assigns and returns false in one step: the library stops reading, and `ok` keeps
                // the remainder below from being handed on.
                if (!take(piece.data(), piece.size())) return ok = false;
                piece.clear();
            }
        }
        return true;
    });
    // The body rarely ends on a full piece, so what is left over goes out here.
    if (ok && !piece.empty()) ok = take(piece.data(), piece.size());
    return ok;
}

// Adds to the full file name and does not replace the extension. The seed endpoint of TicketChecks
// builds the same name by itself, so the two must change together.
fs::path resume_of(const fs::path& part) {
    fs::path p = part;
    p += ".resume";
    return p;
}

}  // namespace

// Held by shared pointer because the body provider in content() runs after its handler has
// returned. It keeps this object alive through shared_from_this(), while the route holds just a
// weak pointer.
struct TicketApi::State : std::enable_shared_from_this<TicketApi::State> {
    HttpsServer* server = nullptr;
    // Guards the maps, the fault queue and next_id. TicketChecks has a mutex of its own, and
    // `stopping` is atomic because a stalled answer polls it without a lock.
    mutable std::mutex mutex;
    std::map<std::string, ApiTicket> tickets;
    std::map<std::string, size_t> done;
    std::map<std::string, std::vector<std::string>> stops;  // bodies, by secret
    std::deque<ContentFault> content_faults;
    // Shared pointers let a handler look up an upload, release the mutex, and go on using it while
    // a long body arrives.
    std::map<std::string, std::shared_ptr<ApiUpload>> uploads;  // by id
    std::map<std::string, std::string> upload_ids;              // by secret, target and fingerprint
    uint64_t next_id = 1;
    std::atomic<bool> stopping{false};
    std::map<std::string, uint64_t> content_sent;     // by secret
    std::map<std::string, uint64_t> parts_received;   // by secret
    std::map<std::string, uint64_t> ranges_received;  // by secret
    TicketChecks checks;

    // Returns a copy, so the lock is not held while the request is served, and a later admit()
    // under the same secret does not swap the ticket halfway through.
    std::optional<ApiTicket> ticket_of(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        auto it = tickets.find(req.get_header_value("x-vantoro-ticket"));
        if (it == tickets.end()) return std::nullopt;
        return it->second;
    }

    // `reader` is null when the request has no body to read. The endpoints here that need one then
    // do not match, and the request falls through to the checks and at last to the 404.
    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
        auto ticket = ticket_of(req);
        if (!ticket) return answer_error(res, 401, "unauthorized");
        // Relies on the route being registered under kPrefix: substr throws when the path is
        // shorter than that.
        std::string endpoint = req.path.substr(kPrefix.size());
        if (endpoint == "files" && req.method == "GET") return files(*ticket, res);
        if (endpoint == "content" && req.method == "GET") return content(*ticket, req, res);
        if (endpoint == "done" && req.method == "POST") {
            std::lock_guard lock(mutex);
            ++done[ticket->secret];
            return answer_json(res, 200, "{}");
        }
        if (endpoint == "stop" && req.method == "POST" && reader) {
            // Logged only: nothing in flight is cut.
            std::string body;
            (*reader)([&](const char* d, size_t n) {
                body.append(d, n);
                return true;
            });
            // The lock is taken after the body has been read, so a slow sender does not hold up
            // other requests.
            std::lock_guard lock(mutex);
            stops[ticket->secret].push_back(std::move(body));
            return answer_json(res, 200, R"({"stopped":true})");
        }
        if (endpoint == "range" && req.method == "PUT" && reader)
            return put_range(*ticket, req, *reader, res);
        if (endpoint == "uploads" && req.method == "POST" && reader)
            return create_upload(*ticket, *reader, res);
        if (endpoint.starts_with("uploads/") && reader) {
            // Skips the 8 characters of "uploads/". From "uploads/u1/part/3" the id becomes "u1"
            // and `what` becomes "part/3".
            std::string rest = endpoint.substr(8);
            size_t slash = rest.find('/');
            if (slash != std::string::npos) {
                std::string id = rest.substr(0, slash), what = rest.substr(slash + 1);
                std::shared_ptr<ApiUpload> up;
                {
                    std::lock_guard lock(mutex);
                    auto it = uploads.find(id);
                    // An id that belongs to another ticket leaves `up` empty, so it gets the same
                    // answer as an unknown id.
                    if (it != uploads.end() && it->second->secret == ticket->secret)
                        up = it->second;
                }
                if (!up) return answer_error(res, 404, "no_such_upload");
                if (what.starts_with("part/") && req.method == "PUT")
                    return put_part(*up, what.substr(5), req, *reader, res);
                if (what == "finish" && req.method == "POST") return finish(*up, *reader, res);
            }
        }
        // True means an answer is already in `res`. On false `res` is untouched, and the 404 below
        // can fill it.
        if (checks.handle(*ticket, endpoint, req, res, reader)) return;
        answer_error(res, 404, "not_found");
    }

    // The served files: the file itself, or every regular file below the
    // folder by its path with "/", in name order.
    std::vector<std::pair<std::string, fs::path>> served(const ApiTicket& t) {
        std::vector<std::pair<std::string, fs::path>> out;
        std::error_code ec;
        if (fs::is_regular_file(t.path, ec)) {
            // A single file is listed by its bare name. content() serves it when the request
            // carries no "path".
            out.emplace_back(t.path.filename().string(), t.path);
            return out;
        }
        // The calls with `ec` do not throw: an error ends the walk, and the files found so far are
        // still returned.
        for (auto it = fs::recursive_directory_iterator(t.path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // is_regular_file follows links, so symbolic links have to be left out by a test of
            // their own.
            if (it->is_regular_file(ec) && !it->is_symlink(ec))
                out.emplace_back(fs::relative(it->path(), t.path).generic_string(), it->path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void files(const ApiTicket& t, httplib::Response& res) {
        json::Writer w;
        w.begin_object().key("files").begin_array();
        for (const auto& [name, path] : served(t)) {
            struct stat st{};
            // A file that disappears between the walk and this call is left out of the list, and
            // the rest is still answered.
            if (::stat(path.c_str(), &st) != 0) continue;
            w.begin_object().key("path").put(name).key("bytes").put(
                static_cast<uint64_t>(st.st_size));
            w.key("modified").put(static_cast<int64_t>(st.st_mtim.tv_sec)).end_object();
        }
        w.end_array().end_object();
        answer_json(res, 200, w.take());
    }

    void content(const ApiTicket& t, const httplib::Request& req, httplib::Response& res) {
        fs::path path;
        if (req.has_param("path")) {
            auto found = inside(t.path, req.get_param_value("path"));
            if (!found) return answer_error(res, 404, "not_found");
            path = *found;
        } else {
            // Without a "path" the ticket's own path is served. If that is a folder, the check for
            // a regular file below answers 404.
            path = t.path;
        }
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return answer_error(res, 404, "not_found");
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // A lane beside the wire route names the file it began on. (The
        // library would cut this answer to the asked range by itself.)
        if (req.has_header("x-vantoro-source") &&
            req.get_header_value("x-vantoro-source") !=
                std::to_string(size) + ":" + std::to_string(st.st_mtim.tv_sec)) {
            // Reached when the header does not match size and whole seconds, which for a 1000-byte
            // file changed at second 1700000000 read "1000:1700000000". A request without the
            // header skips the comparison.
            const_cast<httplib::Request&>(req).ranges.clear();
            return answer_error(res, 409, "source_changed", "the file changed on the server");
        }
        uint64_t first = 0, last = size == 0 ? 0 : size - 1;
        bool ranged = req.has_header("Range");
        if (ranged) {
            auto r = parse_range(req.get_header_value("Range"), size);
            if (!r) return answer_error(res, 416, "bad_range");
            std::tie(first, last) = *r;
        }
        // One queued fault is used up per request, and only once the path, source and range checks
        // have passed. A request refused earlier leaves the queue as it was.
        std::optional<ContentFault> fault;
        {
            std::lock_guard lock(mutex);
            if (!content_faults.empty()) {
                fault = content_faults.front();
                content_faults.pop_front();
            }
        }
        // Both ends are inclusive, hence the added one: 10 to 19 is 10 bytes. An empty file would
        // come out as 1, so it is set to 0 separately.
        uint64_t length = size == 0 ? 0 : last - first + 1;
        uint64_t send_from = first, send_len = length;
        std::optional<uint64_t> cut;  // bytes sent before the connection closes
        bool stall = false;
        res.status = ranged ? 206 : 200;
        std::string content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(size);
        if (fault) {
            switch (fault->kind) {
                case ContentFault::WholeFile:
                    // Acts as if the Range header had been ignored: status 200, the full file, and
                    // no Content-Range because `ranged` is cleared.
                    res.status = 200;
                    send_from = 0;
                    send_len = size;
                    ranged = false;
                    break;
                case ContentFault::WrongRange:
                    // Just the header is wrong here. Bytes 10 to 19 of 100 are sent, but announced
                    // as "bytes 11-19/100".
                    content_range = "bytes " + std::to_string(first + 1) + "-" +
                                    std::to_string(last) + "/" + std::to_string(size);
                    break;
                case ContentFault::OtherTotal:
                    // The bytes and the range are right, but a file of 100 bytes is announced as
                    // 101.
                    content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(size + 1);
                    break;
                case ContentFault::OneShort:
                    send_len = length - 1;
                    break;
                case ContentFault::OneLong:
                    // The extra byte has to exist in the file. With size 100, the range 90 to 99
                    // stays at 10 bytes, while 10 to 19 grows to 11.
                    send_len = std::min(length + 1, size - send_from);
                    break;
                case ContentFault::CutAfter:
                    cut = fault->bytes;
                    break;
                case ContentFault::StallAfter:
                    // Shares the cut point with CutAfter. The difference is that the connection is
                    // held open there before it ends.
                    cut = fault->bytes;
                    stall = true;
                    break;
                case ContentFault::Pass:
                    break;
            }
        }
        {
            std::lock_guard lock(mutex);
            // Counted before the body goes out, so this is the planned amount: a cut after 50 of
            // 200 bytes adds 50. A client that hangs up early does not lower it.
            content_sent[t.secret] += cut ? std::min(*cut, send_len) : send_len;
        }
        if (ranged) res.set_header("Content-Range", content_range);
        // The library would cut the body to the asked range by itself; this
        // handler answers the range (right or deliberately wrong) on its own.
        const_cast<httplib::Request&>(req).ranges.clear();
        // The provider below runs after this function has returned, so the file and the buffer are
        // shared with it and not kept on the stack.
        auto file = std::make_shared<engine::platform::File>();
        auto opened = engine::platform::open_for_reading(path);
        if (!opened) return answer_error(res, 500, "cannot_read");
        *file = std::move(*opened);
        // One buffer for the whole answer: the library asks for the body in many
        // small steps.
        auto buffer = std::make_shared<std::vector<uint8_t>>();
        res.set_content_provider(
            send_len, "application/octet-stream",
            [self = shared_from_this(), file, buffer, send_from, cut, stall](
                size_t offset, size_t want, httplib::DataSink& sink) {
                if (cut && offset >= *cut) {
                    // A stall lasts until the API goes away, and never past a minute.
                    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                    // Looks at the flag every 20 ms, so a stalled answer ends soon after the
                    // destructor has set it.
                    while (stall && !self->stopping && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                }
                // Allocated at the first step that sends something, so an answer cut at 0 bytes
                // needs no buffer.
                if (buffer->empty()) buffer->resize(256 << 10);
                size_t len = std::min<size_t>(want, buffer->size());
                // Makes the cut exact: with a cut at 100 and the offset at 90, a request for 4096
                // bytes is reduced to 10.
                if (cut) len = std::min<size_t>(len, *cut - offset);
                auto n = file->read_at(send_from + offset, std::span(*buffer).first(len));
                // A failed read, or a file that has become shorter since its size was taken, ends
                // the answer before the announced length.
                if (!n || *n == 0) return false;
                return sink.write(reinterpret_cast<const char*>(buffer->data()), *n);
            });
    }

    // A chunk of a one-file upload that a wire session receives: written
    // into that session's part file and handed to the session, answered
    // with how far from the start the session holds the file.
    void put_range(const ApiTicket& t, const httplib::Request& req,
                   const httplib::ContentReader& reader, httplib::Response& res) {
        const auto& fill = t.range_fill;
        // A ticket without a range_fill keeps this value and is refused below. Past the two mode
        // checks `fill` is therefore known to be set, and the later lock may use it.
        engine::UntilMode mode = engine::UntilMode::NotYetKnown;
        if (fill) {
            std::lock_guard lk(fill->lock);
            mode = fill->mode;
        }
        // A chunk that is not taken is still read, so the connection serves
        // the next request.
        const auto refuse = [&](const std::string& code, const std::string& message) {
            reader([](const char*, size_t) { return true; });
            answer_error(res, 409, code, message);
        };
        if (mode == engine::UntilMode::NotYetKnown)
            return refuse("session_not_ready", "the transfer session is not ready");
        if (mode != engine::UntilMode::On) return refuse("ranges_not_taken", "");
        // "bytes {first}-{last}/{size}"
        const std::string value = req.get_header_value("Content-Range");
        uint64_t first = 0, last = 0, size = 0;
        // Catches text after the size. "bytes 0-99/1000" fills three values, while "bytes
        // 0-99/1000x" fills four and is refused.
        char tail = 0;
        if (std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64 "%c", &first, &last,
                        &size, &tail) != 3 ||
            first > last || last >= size) {
            reader([](const char*, size_t) { return true; });
            return answer_error(res, 400, "bad_range");
        }
        auto file = engine::open_existing_no_follow(t.range_part);
        if (!file) return refuse("session_not_ready", "the transfer session is not ready");
        uint64_t at = first;
        bool ok = true;
        read_in_large_pieces(reader, [&](const char* d, size_t n) {
            // Checked before the write, so a body longer than its range does not spill into the
            // bytes behind it. `last` is inclusive, so the end is last + 1.
            if (at + n > last + 1) return ok = false;
            if (!file->write_all_at(at, {reinterpret_cast<const uint8_t*>(d), n}))
                return ok = false;
            at += n;
            return true;
        });
        // A body that is too short ends here as well. What was written stays in the part file, but
        // the session is not told of it.
        if (!ok || at != last + 1) return answer_error(res, 400, "bad_length");
        uint64_t front = 0;
        {
            // Handed over only after the full chunk has been written. The session's list is
            // half-open, so "bytes 0-99" becomes {0, 100}. The counter is read under the same
            // lock, and this method does not advance it.
            std::lock_guard lk(fill->lock);
            fill->filled.push_back({first, last + 1});
            front = fill->counter;
        }
        {
            std::lock_guard counts(mutex);
            ranges_received[t.secret] += last + 1 - first;
        }
        res.status = 204;
        res.set_header("x-vantoro-front", std::to_string(front));
    }

    // Opens an upload or finds the earlier one, then answers which parts are already there, so the
    // client can send just the rest.
    void create_upload(const ApiTicket& t, const httplib::ContentReader& reader,
                       httplib::Response& res) {
        std::string body;
        reader([&](const char* d, size_t n) {
            body.append(d, n);
            return true;
        });
        auto doc = json::parse(body);
        if (!doc || !doc->is_object()) return answer_error(res, 400, "bad_body");
        const json::Value* size_v = doc->find("size");
        const json::Value* print_v = doc->find("fingerprint");
        const json::Value* path_v = doc->find("path");
        if (!size_v || !size_v->is_integer() || !print_v || !print_v->is_string())
            return answer_error(res, 400, "bad_body");
        uint64_t size = size_v->as_uint();
        // "path" is optional, and the ticket's name stands in for it. Both go through inside(), so
        // neither can leave the ticket's folder.
        std::string name = path_v && path_v->is_string() ? path_v->as_string() : t.name;
        auto target = inside(t.path, name);
        if (!target) return answer_error(res, 400, "bad_path");
        auto part = engine::part_file_path(*target);
        if (!part) return answer_error(res, 400, "bad_path");

        // The same ticket, name, fingerprint and size lead back to the same upload id. A changed
        // file has another fingerprint and so gets a new id.
        std::string key =
            t.secret + "\n" + name + "\n" + print_v->as_string() + "\n" + std::to_string(size);
        std::shared_ptr<ApiUpload> up;
        std::string id;
        {
            std::lock_guard lock(mutex);
            auto known = upload_ids.find(key);
            if (known != upload_ids.end() && uploads.count(known->second)) {
                id = known->second;
                up = uploads[id];
            } else {
                id = "u" + std::to_string(next_id++);
                // The fields can be filled without the upload's own lock: other threads reach it
                // only through `uploads`, which the state's mutex still guards here.
                up = std::make_shared<ApiUpload>();
                up->secret = t.secret;
                up->target = *target;
                up->part = *part;
                up->size = size;
                up->part_bytes = t.part_bytes;
                up->mtime = fingerprint_seconds(print_v->as_string());
                uploads[id] = up;
                upload_ids[key] = id;
            }
        }
        // The state's mutex is released by now, so the file work below holds up this upload and
        // not the other tickets.
        std::lock_guard lock(up->mutex);
        std::error_code ec;
        fs::create_directories(up->part.parent_path(), ec);
        // What the part file and its record hold, as the transfer ports keep them.
        std::optional<engine::ResumeState> held;
        if (up->mtime)
            held = engine::read_resume_state(up->part, resume_of(up->part), size, up->mtime);
        if (!held)
            held =
                engine::read_resume_state(up->part, resume_of(up->part), size, std::nullopt, true);
        if (!held) {
            // A seed filled the part file under the time the client named.
            std::optional<int64_t> seeded;
            {
                // Taken while the upload's mutex is held. TicketChecks does not lock an upload, so
                // the two are not taken in the opposite order.
                std::lock_guard checks_lock(checks.mutex);
                auto it = checks.seeded_mtime.find(up->target);
                if (it != checks.seeded_mtime.end()) seeded = it->second;
            }
            if (seeded)
                held = engine::read_resume_state(up->part, resume_of(up->part), size, seeded);
        }
        auto opened = engine::open_part_file(up->part, held.has_value());
        // The file gets its full length at once, so parts can be written at their own offsets in
        // whatever order they come.
        if (!opened || !opened->file.set_len(size)) return answer_error(res, 500, "cannot_create");
        // The recorded ranges count only if the old bytes were kept as well. Otherwise the answer
        // would claim parts that the fresh file does not hold.
        up->ranges = held && opened->kept ? held->ranges : engine::RangeList{};

        json::Writer w;
        uint64_t received = 0;
        w.begin_object().key("id").put(id);
        w.key("partBytes").put(up->part_bytes).key("maxInFlight").put(t.max_in_flight);
        w.key("parts").begin_array();
        for (uint64_t i = 0; i < up->part_count(); ++i) {
            // The last part is clipped to the file: size 10 with parts of 4 gives 0 to 4, 4 to 8
            // and 8 to 10.
            uint64_t a = i * up->part_bytes, b = std::min(size, a + up->part_bytes);
            // A part counts once it is covered completely. One that is covered in part is reported
            // as missing, and its bytes are not in the "received" sum.
            bool has = up->holds(a, b);
            if (has) received += b - a;
            w.begin_object().key("index").put(i).key("received").put(has).end_object();
        }
        w.end_array().key("received").put(received).end_object();
        answer_json(res, 200, w.take());
    }

    // Writes one part at its place and hashes it in the same pass, so nothing has to be read back.
    // The range is recorded after length and checksum have matched.
    void put_part(ApiUpload& up, const std::string& index_text, const httplib::Request& req,
                  const httplib::ContentReader& reader, httplib::Response& res) {
        uint64_t index = 0;
        // Digits only, and at most 18 of them, so stoull below can neither throw nor overflow.
        if (index_text.empty() || index_text.size() > 18 ||
            index_text.find_first_not_of("0123456789") != std::string::npos)
            return answer_error(res, 400, "bad_index");
        index = std::stoull(index_text);
        if (index >= up.part_count()) return answer_error(res, 400, "bad_index");
        uint64_t a = index * up.part_bytes, b = std::min(up.size, a + up.part_bytes);
        auto file = engine::open_existing_no_follow(up.part);
        if (!file) return answer_error(res, 500, "cannot_write");
        blake3_hasher h;
        blake3_hasher_init(&h);
        uint64_t at = a;
        bool ok = true;
        read_in_large_pieces(reader, [&](const char* d, size_t n) {
            if (at + n > b) return ok = false;
            blake3_hasher_update(&h, d, n);
            if (!file->write_all_at(at, {reinterpret_cast<const uint8_t*>(d), n}))
                return ok = false;
            at += n;
            return true;
        });
        std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
        blake3_hasher_finalize(&h, digest.data(), digest.size());
        if (!ok || at != b) return answer_error(res, 400, "bad_length");
        // The bytes are already in the part file at this point. On a mismatch no range is added
        // for them, and a resend writes over the same place.
        if (hex_encode(digest) != req.get_param_value("checksum"))
            return answer_error(res, 422, "checksum_mismatch",
                                "the part's checksum does not match");
        {
            std::lock_guard counts(mutex);
            parts_received[up.secret] += b - a;
        }
        // Parts may arrive side by side and write their bytes without this lock. Updating the list
        // and its record one at a time keeps one part from losing the range of another.
        std::lock_guard lock(up.mutex);
        up.ranges = engine::add_range(up.ranges, a, b);
        engine::ResumeState state{1, up.size, up.mtime, up.ranges};
        std::string text = engine::resume_state_to_json(state);
        // The data is synced before the record is written. The other way round, a crash could
        // leave a record that names bytes the disk never got.
        if (!file->sync_data() ||
            !engine::write_file_atomically(resume_of(up.part), as_bytes(text)))
            return answer_error(res, 500, "cannot_write");
        answer_json(res, 200, "{}");
    }

    void finish(ApiUpload& up, const httplib::ContentReader& reader, httplib::Response& res) {
        std::string body;
        reader([&](const char* d, size_t n) {
            body.append(d, n);
            return true;
        });
        auto doc = json::parse(body);
        const json::Value* sum = doc && doc->is_object() ? doc->find("checksum") : nullptr;
        if (!sum || !sum->is_string()) return answer_error(res, 400, "bad_body");
        std::lock_guard lock(up.mutex);
        // The ranges are merged, so no byte is counted twice, and a sum equal to the size means
        // that nothing is missing.
        if (engine::ranges_total(up.ranges) != up.size)
            return answer_error(res, 409, "incomplete", "parts are missing");
        if (receive::blake3_file_hex_on_threads(up.part, receive::hash_threads()).value_or("") !=
            sum->as_string())
            return answer_error(res, 422, "checksum_mismatch",
                                "the file's checksum does not match");
        std::error_code ec;
        // The rename comes after the checksum, so the target name shows the new file only when it
        // is complete. A file already there is replaced.
        fs::rename(up.part, up.target, ec);
        if (ec) return answer_error(res, 500, "cannot_move");
        // Removed after the rename, because until then the part file still needs its record. A
        // failure here does not change the answer.
        fs::remove(resume_of(up.part), ec);
        answer_json(res, 200, "{}");
    }
};

// The route may outlive this object, so it holds a weak pointer and answers 503 once the state is
// gone. lock() keeps the state alive for the length of one request.
TicketApi::TicketApi(HttpsServer& server) : state_(std::make_shared<State>()) {
    state_->server = &server;
    std::weak_ptr<State> weak = state_;
    server.add_route(std::string(kPrefix),
                     [weak](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
                         if (auto s = weak.lock()) {
                             s->handle(req, res, reader);
                         } else {
                             answer_error(res, 503, "stopped");
                         }
                     });
}

// Ends the waiting of stalled answers. Requests still running hold their own shared pointer to the
// state, so it is freed after the last of them.
TicketApi::~TicketApi() {
    state_->stopping = true;
}

void TicketApi::admit(ApiTicket ticket) {
    // Has to come before the ticket is stored: once it can be found, an upload could change the
    // folder before its earlier files are noted.
    state_->checks.keep_before(ticket);
    std::lock_guard lock(state_->mutex);
    // std::move is just a cast here, and the key is looked up before the assignment moves the
    // ticket. An earlier ticket with the same secret is replaced, while its counts stay.
    state_->tickets[ticket.secret] = std::move(ticket);
}

// The queue is shared by the tickets: the next content request that passes its checks takes the
// front entry, whoever sends it.
void TicketApi::queue_content_fault(ContentFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->content_faults.push_back(fault);
}

// Uses find and not the index operator, which would add an entry for an unknown secret and is not
// allowed on a const map.
size_t TicketApi::done_count(const std::string& secret) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->done.find(secret);
    return it == state_->done.end() ? 0 : it->second;
}

std::vector<std::string> TicketApi::stop_bodies(const std::string& secret) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->stops.find(secret);
    return it == state_->stops.end() ? std::vector<std::string>{} : it->second;
}

// A running total over the secret's content answers. Reading it does not reset it.
uint64_t TicketApi::content_bytes(const std::string& secret) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->content_sent.find(secret);
    return it == state_->content_sent.end() ? 0 : it->second;
}

// Counts parts whose length and checksum matched. A part sent twice counts twice.
uint64_t TicketApi::part_bytes(const std::string& secret) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->parts_received.find(secret);
    return it == state_->parts_received.end() ? 0 : it->second;
}

// Counts the chunks that put_range accepted in full, so a refused or short one adds nothing.
uint64_t TicketApi::range_bytes(const std::string& secret) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->ranges_received.find(secret);
    return it == state_->ranges_received.end() ? 0 : it->second;
}

// Scripts are used in the order they were queued, one per manifest request.
void TicketApi::queue_manifest(ManifestScript script) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.manifest_scripts.push_back(script);
}

void TicketApi::set_seed_stuck(bool stuck) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.seed_stuck = stuck;
}

// The first `times` requests that want a checksum are told it is still being worked out. After
// that they get the word in `unavailable` or, without one, the real checksum.
void TicketApi::set_file_checking(uint64_t times, std::optional<std::string> unavailable) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.file_checking = times;
    state_->checks.file_unavailable = std::move(unavailable);
}

// The two counters start again with the script, because the progress values in the answers are
// worked out from them.
void TicketApi::set_clash_script(ClashScript script) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.clash_script = std::move(script);
    state_->checks.checking_answers = 0;
    state_->checks.arriving_answers = 0;
}

// The path is compared as plain text with the paths in a replace request, so it has to be spelled
// the same way.
void TicketApi::refuse_replacement(const std::string& path) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.refused_replacements.insert(path);
}

// `placing` is the number of answers that say the work is still going on. The pairs in `renamed`
// are repeated in each finished answer until they are set anew.
void TicketApi::set_placed(uint64_t placing,
                           std::vector<std::pair<std::string, std::string>> renamed) {
    std::lock_guard lock(state_->checks.mutex);
    state_->checks.placing = placing;
    state_->checks.renamed = std::move(renamed);
}

// Bodies come back in the order they arrived. The manifest and seed endpoints do not log theirs,
// so asking for them gives an empty list.
std::vector<std::string> TicketApi::bodies(const std::string& secret,
                                           const std::string& endpoint) const {
    std::lock_guard lock(state_->checks.mutex);
    auto& by_secret = state_->checks.logged;
    auto it = by_secret.find(secret);
    if (it == by_secret.end()) return {};
    auto e = it->second.find(endpoint);
    return e == it->second.end() ? std::vector<std::string>{} : e->second;
}

}  // namespace vantoro::testserver
