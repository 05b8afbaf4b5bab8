/*
 * Carries a list of piece hashes through the JSON text of a resume record and checks file bytes
 * against them. The list is spliced in as text and parsed back as start, end and hex digest, with
 * a piece kept only if the held ranges cover it. Reading is all or nothing: one bad entry yields
 * an empty list.
 */
#include "piece_hashes.hpp"

#include <algorithm>

#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::receive {

namespace {

constexpr uint64_t kReadBuffer = 1 << 20;

// Rejects empty or reversed bounds, and checks the decoded length before the copy into the
// fixed-size digest.
Result<PieceHash> read_piece(const json::Value& v) {
    if (!v.is_array() || v.items().size() != 3) return fail("not a piece");
    PieceHash h;
    h.start = VT_TRY(json::read_u64(v.items()[0]));
    h.end = VT_TRY(json::read_u64(v.items()[1]));
    auto digest = VT_TRY(hex_decode(VT_TRY(json::read_string(v.items()[2]))));
    if (h.end <= h.start || digest.size() != h.digest.size()) return fail("not a piece");
    std::copy(digest.begin(), digest.end(), h.digest.begin());
    return h;
}

// One held range must cover the whole piece: with [0,50) and [50,100) held, a piece [0,100) is not
// inside.
bool inside(const PieceHash& h, const engine::RangeList& held) {
    return std::any_of(held.begin(), held.end(), [&](const engine::ByteRange& r) {
        return r.start <= h.start && h.end <= r.end;
    });
}

}  // namespace

// Drops the closing brace, appends the list and closes again; the leading comma relies on the
// record already having a member. Text not ending in a brace comes back unchanged.
std::string with_piece_hashes(std::string record, const std::vector<PieceHash>& hashes) {
    if (record.empty() || record.back() != '}') return record;
    record.pop_back();
    record += ",\"hashes\":[";
    for (size_t i = 0; i < hashes.size(); ++i) {
        if (i) record += ',';
        record += '[' + std::to_string(hashes[i].start) + ',' + std::to_string(hashes[i].end) +
                  ",\"" + hex_encode(hashes[i].digest) + "\"]";
    }
    return record + "]}";
}

std::vector<PieceHash> read_piece_hashes(std::string_view record, const engine::RangeList& held) {
    std::vector<PieceHash> out;
    auto read = json::read_document(record, [&](const json::Value& v) -> Result<void> {
        json::Record rec("resume record");
        rec.field("hashes", json::Presence::Defaulted,
                  [&](const json::Value& list) -> Result<void> {
                      if (!list.is_array()) return fail("not a list of pieces");
                      for (const auto& item : list.items()) out.push_back(VT_TRY(read_piece(item)));
                      return {};
                  });
        return rec.read(v);
    });
    // Entries pushed before the failing one are discarded too.
    if (!read) return {};
    std::erase_if(out, [&](const PieceHash& h) { return !inside(h, held); });
    return out;
}

Result<std::vector<PieceHash>> changed_pieces(const engine::platform::File& part,
                                              const std::vector<PieceHash>& hashes) {
    std::vector<PieceHash> changed;
    std::vector<uint8_t> buffer(kReadBuffer);
    for (const auto& h : hashes) {
        PieceHasher hasher;
        for (uint64_t at = h.start; at < h.end;) {
            // A piece of 2.5 MiB is read as 1, 1 and 0.5 MiB.
            auto span = std::span(buffer).first(std::min(kReadBuffer, h.end - at));
            VT_TRY(part.read_exact_at(at, span));
            hasher.update(span);
            at += span.size();
        }
        if (hasher.finish() != h.digest) changed.push_back(h);
    }
    return changed;
}

}  // namespace vantoro::receive
