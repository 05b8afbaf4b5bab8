#include "vantoro/receive/ticket_https/upload.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <set>

#include "blake3.h"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_record.hpp"
#include "work_queue.hpp"

namespace vantoro::json {

template <>
struct Decode<receive::PartView> {
    static Result<receive::PartView> read(const Value& v) {
        receive::PartView p;
        Record r("struct PartView");
        r.required("index", p.index).required("received", p.received);
        VT_TRY(r.read(v));
        return p;
    }
};

}  // namespace vantoro::json

namespace vantoro::receive {

namespace {

// What a lane's helper reads a part through while it hashes it, reused for
// every part of that lane; small enough to stay in the processor's cache
// between the read and the hash.
constexpr size_t kHashBuffer = 256 << 10;
// Under a speed limit a part goes out in pieces no larger than this, so each
// wait for the limit stays short.
constexpr size_t kLimitedPiece = 64 << 10;

std::string hex_of(blake3_hasher& h) {
    std::array<uint8_t, BLAKE3_OUT_LEN> d{};
    blake3_hasher_finalize(&h, d.data(), d.size());
    return hex_encode(d);
}

Error cannot_read(const std::filesystem::path& p, Error cause) {
    return std::move(cause).context("cannot read " + p.string());
}

struct Upload {
    const HttpsClient& client;
    std::string_view secret;
    const UploadEntry& item;
    uint64_t size = 0;
    View view;
    std::string segment;
    std::atomic<uint64_t>& total;
    const std::function<void(uint64_t)>& progress;
    RateLimit* limit;
    const std::atomic<bool>* stop;
    std::atomic<uint64_t> sent{0};
    // The parts still to send: ascending, skipping what the server holds;
    // never listed in full, so no part count can make it large.
    std::mutex mutex{};
    uint64_t next = 0;
    uint64_t count = 0;
    std::set<uint64_t> held{};
    // Parts the server accepted in this call; the upload is finished only
    // when every part it lacked is among them (a part taken and then dropped
    // by a stop leaves it short).
    std::atomic<uint64_t> accepted{0};

    std::optional<uint64_t> take() {
        std::lock_guard lock(mutex);
        while (next < count && held.count(next)) ++next;
        if (next >= count) return std::nullopt;
        return next++;
    }
    uint64_t lacking() const { return count - held.size(); }
};

// A part whose BLAKE3 is known, ready to go out from its file.
struct HashedPart {
    uint64_t index = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string checksum;
    std::shared_ptr<engine::platform::File> file;
};

// Takes the next part the server lacks and hashes it from the file through
// `buffer`: nothing when no part is left or `ending()` says to give up (it is
// asked before each piece), "cannot read {file}: …" when the file fails.
template <typename Ending>
std::optional<Result<HashedPart>> hash_next_part(Upload& up, std::vector<uint8_t>& buffer,
                                                 const Ending& ending) {
    auto index = up.take();
    if (!index) return std::nullopt;
    const auto& path = up.item.source;
    HashedPart part;
    part.index = *index;
    part.offset = *index * up.view.partBytes;
    part.length = std::min(up.size - part.offset, up.view.partBytes);
    auto file = engine::platform::open_for_reading(path);
    if (!file) return fail(cannot_read(path, std::move(file).error()));
    if (buffer.empty()) buffer.resize(kHashBuffer);
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (uint64_t done = 0; done < part.length;) {
        if (ending()) return std::nullopt;
        auto span = std::span(buffer).first(std::min<uint64_t>(buffer.size(), part.length - done));
        auto read = file->read_exact_at(part.offset + done, span);
        if (!read) return fail(cannot_read(path, std::move(read).error()));
        blake3_hasher_update(&h, span.data(), span.size());
        done += span.size();
    }
    part.checksum = hex_of(h);
    part.file = std::make_shared<engine::platform::File>(std::move(*file));
    return part;
}

// Sends a hashed part, its body read from the file as it goes out (at the
// pace of the limit, when there is one).
Result<void> send_part(Upload& up, const HashedPart& part) {
    Request r = ticket_request(up.client, "PUT",
                               "uploads/" + up.segment + "/part/" + std::to_string(part.index),
                               up.secret, kPartTimeout);
    set_query(r, "checksum", part.checksum);
    set_streamed_body(r, BodyStream{part.length,
                                    [file = part.file, offset = part.offset, len = part.length,
                                     &path = up.item.source, limit = up.limit, stop = up.stop](
                                        uint64_t at, std::span<uint8_t> out) -> Result<size_t> {
                                        auto span =
                                            out.first(std::min<uint64_t>(out.size(), len - at));
                                        if (limit != nullptr)
                                            span = span.first(std::min(span.size(), kLimitedPiece));
                                        auto read = file->read_exact_at(offset + at, span);
                                        if (!read)
                                            return fail(cannot_read(path, std::move(read).error()));
                                        if (limit != nullptr) limit->take(span.size(), stop);
                                        return span.size();
                                    }});
    VT_TRY(send_expecting_json(up.client, std::move(r)));
    up.accepted += 1;
    up.sent += part.length;
    uint64_t now = up.total.fetch_add(part.length) + part.length;
    if (up.progress) up.progress(now);
    return {};
}

// One lane: its helper hashes the next part while the lane sends the one
// before, so the connection does not wait on the disk or the hash. The lane
// holds one small hash buffer whatever the part size.
void run_lane(Upload& up, ErrorSlot& slot) {
    std::vector<uint8_t> buffer;
    run_queue_ahead<HashedPart>(
        slot, up.stop, [&](const auto& ending) { return hash_next_part(up, buffer, ending); },
        [&](const HashedPart& part) { return send_part(up, part); });
}

}  // namespace

Result<View> read_view(const json::Value& v) {
    View view;
    json::Record r("struct View");
    r.required("id", view.id)
        .required("received", view.received)
        .required("partBytes", view.partBytes)
        .required("parts", view.parts)
        .required("maxInFlight", view.maxInFlight);
    VT_TRY(r.read(v));
    return view;
}

json::Value upload_create_body(std::string_view name, uint64_t size, int64_t mtime_ns) {
    std::vector<json::Member> members;
    members.push_back({"size", json::Value::unsigned_integer(size)});
    members.push_back(
        {"fingerprint", json::Value::string(std::to_string(size) + "-" +
                                            std::to_string(std::max<int64_t>(mtime_ns, 0)))});
    if (!name.empty()) members.push_back({"path", json::Value::string(std::string(name))});
    return json::Value::object(std::move(members));
}

std::optional<std::string> upload_id_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

Result<UploadEnd> ticket_upload(const HttpsClient& client, std::string_view secret,
                                const UploadEntry& item, uint64_t lane_limit,
                                const std::atomic<bool>* stop, std::atomic<uint64_t>& total,
                                const std::function<void(uint64_t)>& progress, const Pacer& pacer,
                                RateLimit* limit) {
    struct stat st{};
    if (::stat(item.source.c_str(), &st) != 0) {
        return fail(cannot_read(item.source, Error::os(errno)));
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    json::Value body = upload_create_body(item.remote_name, size, mtime_ns);

    auto waited = VT_TRY(send_waiting(
        client,
        [&] {
            Request r = ticket_request(client, "POST", "uploads", secret, kCreateUploadTimeout);
            set_json_body(r, body);
            return r;
        },
        WaitRule{}, pacer));
    // No stop flag is given to the wait: an answer always comes back.
    View view = VT_TRY(check_response(client, std::move(*waited), read_view));
    // The server's geometry decides how the file is cut; it is checked, not trusted.
    if (view.partBytes == 0 && size > 0) {
        return fail(not_understood(client, Error("the upload's part size is 0")));
    }
    auto segment = upload_id_segment(view.id);
    if (!segment) {
        return fail(not_understood(client, Error("the upload's id cannot name an upload")));
    }

    Upload up{client, secret, item, size, std::move(view), *segment, total, progress, limit, stop};
    uint64_t now = total.fetch_add(up.view.received) + up.view.received;
    if (progress) progress(now);
    uint64_t pb = std::max<uint64_t>(up.view.partBytes, 1);
    up.count = size / pb + (size % pb != 0 ? 1 : 0);
    for (const auto& p : up.view.parts) {
        if (p.received && p.index < up.count) up.held.insert(p.index);
    }
    uint64_t threads =
        std::max<uint64_t>(1, std::min(std::max<uint64_t>(up.view.maxInFlight, 1), lane_limit));

    ErrorSlot slot;
    run_threads(threads, slot, [&] { run_lane(up, slot); });
    if (auto e = slot.take()) return fail(std::move(*e));
    if (up.accepted.load() < up.lacking()) return UploadEnd{UploadEnd::Interrupted, up.sent.load()};

    // The parts are sent; the whole file's hash is all that stands before the
    // end, so every processor takes a share.
    auto hex = blake3_file_hex_on_threads(item.source, hash_threads());
    if (!hex) return fail("cannot read " + item.source.string());
    Request finish =
        ticket_request(client, "POST", "uploads/" + up.segment + "/finish", secret, kFinishTimeout);
    set_json_body(finish, json::Value::object({{"checksum", json::Value::string(*hex)}}));
    VT_TRY(send_expecting_json(client, std::move(finish)));
    return UploadEnd{UploadEnd::Finished, up.sent.load()};
}

}  // namespace vantoro::receive
