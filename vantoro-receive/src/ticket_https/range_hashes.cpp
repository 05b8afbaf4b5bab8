/*
 * Reads saved piece hashes from a resume record, rehashes parts of a file on several threads, and
 * gathers the BLAKE3 tree hashes of arriving bytes. The threaded work shares one loop that hands
 * out indexes and stops on the first stored error. For arriving bytes, whole subtrees and cut
 * chunks are collected apart and later merged into the file's tree.
 */
#include "range_hashes.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "blake3.h"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "work_queue.hpp"

namespace vantoro::receive {

namespace {

constexpr uint64_t kReadBuffer = 1 << 20;

// A piece's bounds, when they read.
std::optional<std::pair<uint64_t, uint64_t>> piece_bounds(const json::Value& v) {
    if (!v.is_array() || v.items().size() != 3) return std::nullopt;
    auto start = json::read_u64(v.items()[0]);
    auto end = json::read_u64(v.items()[1]);
    if (!start || !end || *end <= *start) return std::nullopt;
    return std::pair{*start, *end};
}

// Call only after piece_bounds has accepted the same value: its check for three items is what
// makes index 2 valid here.
std::optional<std::array<uint8_t, 32>> piece_digest(const json::Value& v) {
    auto text = json::read_string(v.items()[2]);
    if (!text) return std::nullopt;
    auto digest = hex_decode(*text);
    std::array<uint8_t, 32> out{};
    if (!digest || digest->size() != out.size()) return std::nullopt;
    std::copy(digest->begin(), digest->end(), out.begin());
    return out;
}

bool inside(uint64_t start, uint64_t end, const engine::RangeList& held) {
    return std::any_of(held.begin(), held.end(), [&](const engine::ByteRange& r) {
        return r.start <= start && end <= r.end;
    });
}

// Runs `one(i)` for i in [0, n) on up to hash_threads() threads, each with
// its own read buffer; the first failure ends them.
template <typename One>
Result<void> on_threads(size_t n, One&& one) {
    if (n == 0) return {};
    // With 8 hash threads and 3 items only 3 threads start, so no read buffer is allocated for an
    // idle one.
    const size_t threads = std::min(hash_threads(), n);
    std::atomic<size_t> next{0};
    ErrorSlot slot;
    run_threads(threads, slot, [&] {
        std::vector<uint8_t> buffer(kReadBuffer);
        // The atomic increment gives each index to one thread. A stored error stops threads from
        // starting another item, but items already under way run to their end.
        for (size_t i = next++; i < n && !slot.holds(); i = next++) {
            auto done = one(i, buffer);
            if (!done) return slot.store(std::move(done).error());
        }
    });
    if (auto e = slot.take()) return fail(std::move(*e));
    return {};
}

}  // namespace

PieceHashes read_piece_hashes(std::string_view record, const engine::RangeList& held) {
    PieceHashes out;
    auto read = json::read_document(record, [&](const json::Value& v) -> Result<void> {
        // A record without the list is no failure: the result stays empty with all_unread false.
        const json::Value* list = v.is_object() ? v.find("hashes") : nullptr;
        if (list == nullptr) return {};
        if (!list->is_array()) {
            out.all_unread = true;
            return {};
        }
        for (const auto& item : list->items()) {
            auto bounds = piece_bounds(item);
            if (!bounds) {
                // Without bounds there is no range to put in unread, so the whole list is given
                // up. Pieces gathered before this entry stay in the result, so all_unread must be
                // checked as well.
                out.all_unread = true;
                return {};
            }
            auto [start, end] = *bounds;
            auto digest = piece_digest(item);
            if (!digest) {
                // The bounds are good even though the digest is not, so just this range is marked;
                // it is added without a check against held.
                out.unread = engine::add_range(out.unread, start, end);
            } else if (inside(start, end, held)) {
                out.pieces.push_back({start, end, *digest});
            }
        }
        return {};
    });
    if (!read) out.all_unread = true;
    return out;
}

Result<std::vector<PieceHash>> changed_pieces(const engine::platform::File& part,
                                              const std::vector<PieceHash>& hashes) {
    std::mutex mutex;
    std::vector<PieceHash> changed;
    VT_TRY(on_threads(hashes.size(), [&](size_t i, std::vector<uint8_t>& buffer) -> Result<void> {
        const PieceHash& h = hashes[i];
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        for (uint64_t at = h.start; at < h.end;) {
            auto span = std::span(buffer).first(std::min(kReadBuffer, h.end - at));
            VT_TRY(part.read_exact_at(at, span));
            blake3_hasher_update(&hasher, span.data(), span.size());
            at += span.size();
        }
        std::array<uint8_t, 32> now{};
        blake3_hasher_finalize(&hasher, now.data(), now.size());
        if (now == h.digest) return {};
        // The lock covers just the shared list; reading and hashing run outside it.
        std::lock_guard lock(mutex);
        changed.push_back(h);
        return {};
    }));
    // Threads finish in no fixed order, so sorting by start makes the result repeatable for pieces
    // with distinct starts.
    std::sort(changed.begin(), changed.end(),
              [](const PieceHash& a, const PieceHash& b) { return a.start < b.start; });
    return changed;
}

Result<std::vector<treehash::Cv>> hash_blocks(const engine::platform::File& part,
                                              const std::vector<engine::HeldBlock>& blocks) {
    // Sized up front so each thread writes its own slot without a lock, and results keep the order
    // of blocks.
    std::vector<treehash::Cv> out(blocks.size());
    VT_TRY(on_threads(blocks.size(), [&](size_t i, std::vector<uint8_t>& buffer) {
        const engine::HeldBlock& b = blocks[i];
        auto cv = treehash::hash_file_range(part, b.start, b.end - b.start, buffer);
        if (!cv) return Result<void>(fail(std::move(cv).error()));
        out[i] = *cv;
        return Result<void>{};
    }));
    return out;
}

void PieceTree::add(uint64_t offset, std::span<const uint8_t> bytes) {
    for (const auto& cv : treehash::hash_range_cvs(offset, bytes, true, size_, block_))
        cvs_.push_back(cv);
    // What hash_range_cvs leaves out: the cut chunks at either edge.
    const uint64_t end = offset + bytes.size();
    // Rounds the offset up to a chunk boundary, capped at end. With 1024-byte chunks, 3000 bytes
    // at offset 1000 give first 1024 and last 3072, so [1000,1024) and [3072,4000) are kept as
    // edges.
    const uint64_t first = std::min(
        end, (offset + treehash::kChunkLen - 1) / treehash::kChunkLen * treehash::kChunkLen);
    // The file's final chunk may be short, so a piece reaching size_ has no cut tail. The max with
    // first stops the edges overlapping: bytes [100,200) give 200 for both and are kept once.
    const uint64_t last =
        std::max(first, end == size_ ? end : end / treehash::kChunkLen * treehash::kChunkLen);
    auto keep = [&](uint64_t a, uint64_t b) {
        if (a >= b) return;
        auto part = bytes.subspan(a - offset, b - a);
        // The bytes are copied, as the span only views the caller's memory and the merge comes
        // later.
        edges_.emplace_back(a, std::vector<uint8_t>(part.begin(), part.end()));
    };
    keep(offset, first);
    keep(last, end);
}

// Clears nothing, so a second call would merge the same hashes and edges again.
void PieceTree::merge_into(treehash::TreeHash& tree) const {
    {
        // Held for the merges into tree.tree and released before the edges go in through
        // add_buffer, which is given the whole TreeHash.
        std::lock_guard lock(tree.mu);
        for (const auto& p : cvs_) treehash::merge_cvs(tree.tree, p.offset, p.cv, p.length);
    }
    for (const auto& [at, bytes] : edges_) treehash::add_buffer(tree, at, bytes, true, size_);
}

}  // namespace vantoro::receive
