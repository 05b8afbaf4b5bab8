/*
 * Moves a file's content over HTTPS lanes that start at its end while another route, the wire,
 * comes from the front. UnitsFromEnd hands out ranges from the last one down, and each lane loops:
 * check the stops and the shared error, take a range, transfer it, count its bytes.
 * fetch_lane_content downloads into the part file and notes in the RouteShare what it filled;
 * put_range uploads and learns the server's front from its answers. Once a range taken lies wholly
 * below the other side's position, the ones left do too, so they are ended for every lane.
 */
#include "vantoro/receive/ticket_https/beside_wire.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "content_range.hpp"
#include "stop_check.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive {

namespace {

constexpr uint64_t kLaneBuffer = 1 << 20;
constexpr Millis kRangeTimeout{1'800'000};

uint64_t wire_position(engine::RouteShare& share) {
    std::lock_guard lk(share.lock);
    return share.counter;
}

// The error of an answer that is not the one a lane waits for: the
// server's refusal, or `fallback` for a success of another kind. A success
// body is not read: it may be a whole file.
Error other_answer(const HttpsClient& client, Answer answer, const std::string& fallback) {
    if (answer.status() >= 200 && answer.status() <= 299) return Error(fallback);
    auto body = checked_body(client, std::move(answer));
    if (body) return Error(fallback);
    return std::move(body).error();
}

// Fetches [start, end) into the part file: how far it got before a stop or
// before the wire route passed it.
Result<uint64_t> fetch_unit(ContentLanes& l, uint64_t start, uint64_t end) {
    const std::string& host = l.client.host;
    Request r = ticket_request(l.client, "GET", "content", l.secret, kContentTimeout);
    set_lane_header(r, l.lane_id);
    set_named_header(r, "x-vantoro-source", l.source);
    set_range_header(r, "range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
    if (!l.file.remote_path.empty()) set_query(r, "path", l.file.remote_path);
    auto answer = send(l.client, std::move(r));
    if (!answer) return std::unexpected(describe_transport_error(l.client, answer.error()));
    const std::string asked_for = host + " did not send the range asked for";
    // A 200 would carry the file from byte 0; written at start, its bytes would land in the wrong
    // place.
    if (answer->status() != 206)
        return std::unexpected(other_answer(l.client, std::move(*answer), asked_for));
    VT_TRY(check_content_range(host, answer->header("Content-Range"), start, end, l.file.size));

    const std::string part_text = l.part.string();
    auto part = engine::open_existing_no_follow(l.part);
    // The part file existed when the lanes began: gone now, the wire route
    // has finished with it (saved under its name, or given up), and what
    // the lanes would add is not wanted.
    if (!part && part.error().os_code() == ENOENT) {
        l.units->end();
        return start;
    }
    if (!part) return std::unexpected(std::move(part).error().context("cannot write " + part_text));
    std::vector<uint8_t> buffer(kLaneBuffer);
    uint64_t position = start;
    // One deadline for the whole body, not renewed as bytes arrive. Each read waits at most
    // kStopCheck, so a stop or the wire route passing is noticed between reads; a timeout before
    // the deadline just goes round again.
    const auto deadline = Clock::now() + answer->timeout();
    while (position < end && !l.transfer_stop.load() && !l.lane_stop.load()) {
        if (l.error.holds()) break;
        if (wire_position(*l.share) > position) break;
        auto n = answer->read_some(buffer, std::min(deadline, Clock::now() + kStopCheck));
        if (!n) {
            if (n.error().find_detail<TimedOut>() != nullptr && Clock::now() < deadline) continue;
            return fail(
                Error("the download from " + host + " broke off").caused_by(std::move(n).error()));
        }
        if (*n == 0) return fail("the download from " + host + " broke off");
        // Refused before the write: bytes from end on belong to a unit another lane may have
        // filled.
        if (position + *n > end) return fail(host + " sent more than was asked for");
        auto written = part->write_all_at(position, std::span(buffer).first(*n));
        if (!written)
            return std::unexpected(std::move(written).error().context("cannot write " + part_text));
        // Advanced only after the write, so the position returned never covers bytes that were not
        // written.
        position += *n;
    }
    return position;
}

}  // namespace

// Rounds up, so a short last unit counts: size 10 with unit 4 gives 3 units. A unit of 0 gives
// none instead of dividing by zero.
UnitsFromEnd::UnitsFromEnd(uint64_t size, uint64_t unit)
    : left_(unit == 0 ? 0 : (size + unit - 1) / unit), size_(size), unit_(unit) {}

// With size 10 and unit 4 the calls give [8, 10), [4, 8), [0, 4), then nothing; min trims the last
// unit to the file's size.
std::optional<std::pair<uint64_t, uint64_t>> UnitsFromEnd::take() {
    std::lock_guard lock(mutex_);
    if (left_ == 0) return std::nullopt;
    const uint64_t n = left_--;
    return std::make_pair(unit_ * (n - 1), std::min(size_, unit_ * n));
}

// Units already taken are not called back; their lanes run on until their own checks stop them.
void UnitsFromEnd::end() {
    std::lock_guard lock(mutex_);
    left_ = 0;
}

void fetch_lane_content(ContentLanes& l) {
    for (;;) {
        if (l.transfer_stop.load() || l.lane_stop.load() || l.error.holds()) return;
        const auto unit = l.units->take();
        if (!unit) return;
        const auto [start, end] = *unit;
        if (wire_position(*l.share) >= end) {
            l.units->end();
            return;
        }
        auto got = fetch_unit(l, start, end);
        if (!got) {
            l.error.store(std::move(got).error());
            return;
        }
        // Nothing was written, so there is nothing to record. The unit is not handed out again.
        if (*got == start) continue;
        {
            std::lock_guard lk(l.share->lock);
            l.share->filled.push_back({start, *got});
            // A unit cut short is listed in filled but leaves position alone. Position is only
            // ever lowered here, so units may finish in any order.
            if (*got == end && l.share->position > start) l.share->position = start;
        }
        l.bytes += *got - start;
    }
}

std::optional<uint64_t> read_front(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view t = *value;
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as v * 10 + digit could wrap: with v at 1844674407370955161 a
        // digit of 5 still fits, and 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

void put_range(RangeLanes& l) {
    const std::string& host = l.client.host;
    const std::string source_text = l.source.string();
    auto stopped = [&] { return l.transfer_stop.load() || l.lane_stop.load() || l.error.holds(); };
    for (;;) {
        if (stopped()) return;
        const auto chunk = l.chunks->take();
        if (!chunk) return;
        const auto [first, end] = *chunk;
        if (end <= l.front.load()) {
            l.chunks->end();
            return;
        }
        // The chunk is held in memory whole, so a retry sends the same bytes without reading the
        // file again.
        std::string bytes(end - first, '\0');
        auto file = engine::platform::open_for_reading(l.source);
        if (!file)
            return l.error.store(std::move(file).error().context("cannot read " + source_text));
        auto read = file->read_exact_at(
            first, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        if (!read)
            return l.error.store(std::move(read).error().context("cannot read " + source_text));
        file->close();
        for (;;) {
            if (stopped()) return;
            Request r = ticket_request(l.client, "PUT", "range", l.secret, kRangeTimeout);
            set_lane_header(r, l.lane_id);
            set_range_header(r, "Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
                                 "/" + std::to_string(l.size));
            set_body(r, bytes);
            auto answer = send(l.client, std::move(r));
            if (!answer) return l.error.store(describe_transport_error(l.client, answer.error()));
            if (answer->status() == 204) {
                const uint64_t front = read_front(answer->header("x-vantoro-front")).value_or(0);
                uint64_t mark = l.front.load();
                // Raises front to the larger value without a lock: a failed exchange reloads mark,
                // and the loop ends once another lane has stored as much or more.
                while (mark < front && !l.front.compare_exchange_weak(mark, front)) {
                }
                l.bytes += end - first;
                break;
            }
            // A success other than the one that takes a range is named: it
            // says what the server did with it instead.
            const uint16_t status = answer->status();
            const auto phrase = reason_phrase(status);
            Error e = other_answer(
                l.client, std::move(*answer),
                host + " did not take the range sent: it answered " + std::to_string(status) +
                    (phrase ? " " + std::string(*phrase) : "") + ", not 204 No Content");
            // Only a refusal with the code session_not_ready is tried again, with the same chunk
            // after a wait; any other error goes to l.error, which ends the other lanes too.
            const Refused* refused = e.find_detail<Refused>();
            if (refused == nullptr || refused->code != "session_not_ready")
                return l.error.store(std::move(e));
            l.pacer.sleep(kSessionNotReadyWait, &l.lane_stop);
        }
    }
}

}  // namespace vantoro::receive
