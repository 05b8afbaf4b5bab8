#include "range_hashes.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "work_queue.hpp"

namespace vantoro::receive {

namespace {

constexpr uint64_t kReadBuffer = 1 << 20;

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

bool inside(const PieceHash& h, const engine::RangeList& held) {
    return std::any_of(held.begin(), held.end(), [&](const engine::ByteRange& r) {
        return r.start <= h.start && h.end <= r.end;
    });
}

}  // namespace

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
    if (!read) return {};
    std::erase_if(out, [&](const PieceHash& h) { return !inside(h, held); });
    return out;
}

Result<std::vector<PieceHash>> changed_pieces(const engine::platform::File& part,
                                              const std::vector<PieceHash>& hashes) {
    // The whole file is read back before it moves into place: its pieces
    // are hashed on as many threads as a whole-file hash would use.
    if (hashes.empty()) return std::vector<PieceHash>{};
    const size_t threads = std::min(hash_threads(), hashes.size());
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::vector<PieceHash> changed;
    ErrorSlot slot;
    run_threads(threads, slot, [&] {
        std::vector<uint8_t> buffer(kReadBuffer);
        for (size_t i = next++; i < hashes.size() && !slot.holds(); i = next++) {
            const PieceHash& h = hashes[i];
            PieceHasher hasher;
            for (uint64_t at = h.start; at < h.end;) {
                auto span = std::span(buffer).first(std::min(kReadBuffer, h.end - at));
                auto read = part.read_exact_at(at, span);
                if (!read) return slot.store(std::move(read).error());
                hasher.update(span);
                at += span.size();
            }
            if (hasher.finish() == h.digest) continue;
            std::lock_guard lock(mutex);
            changed.push_back(h);
        }
    });
    if (auto e = slot.take()) return fail(std::move(*e));
    std::sort(changed.begin(), changed.end(),
              [](const PieceHash& a, const PieceHash& b) { return a.start < b.start; });
    return changed;
}

}  // namespace vantoro::receive
