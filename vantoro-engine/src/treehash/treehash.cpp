/*
 * Computes a file's BLAKE3 root from byte ranges that may arrive in any order. `add_buffer` cuts a
 * range into aligned subtrees, hashes them outside the lock and hands their chaining values to
 * `merge_cvs`, which joins neighbours in a cache; chunks cut by a range's ends wait in
 * `EdgeChunks` until their bytes have come. `tree_root` runs last: it uses up what the cache holds
 * and reads the file back for the gaps. The join that would cover the whole file is left to that
 * step, because BLAKE3 computes the root with a flag that inner nodes lack.
 */
#include "vantoro/engine/treehash/treehash.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine::treehash {

namespace {

constexpr uint64_t kReadPiece = 1048576;   // read-backs go in pieces of at least 1 MiB
constexpr uint64_t kRootBuffer = 4194304;  // the root step's reusable buffer
constexpr char kReadBackContext[] = "cannot read the file back to check it";

// Isolates the lowest set bit, the largest power of two dividing `o`: 6144 gives 2048. Zero gives
// 0 although it is aligned to everything, so callers test for offset 0 first.
uint64_t alignment(uint64_t o) {
    return o & (~o + 1);
}

// True for a complete subtree: a power of two of at least one chunk, lying at a multiple of its
// own width. 2048 bytes at 4096 pass, 2048 bytes at 1024 do not.
bool is_regular(uint64_t a, uint64_t w) {
    return w >= kChunkLen && std::has_single_bit(w) && a % w == 0;
}

Cv parent(const Cv& left, const Cv& right) {
    Cv out;
    vt_b3_parent_cv(left.data(), right.data(), out.data());
    return out;
}

[[noreturn]] void bad_piece() {
    std::fputs("tree hash: a piece must start on a chunk and hold bytes\n", stderr);
    std::abort();
}

// A binary search, so the spine must stay in ascending order.
std::optional<size_t> spine_index(const TreeCache& tree, uint64_t a) {
    auto it = std::lower_bound(tree.spine.begin(), tree.spine.end(), a);
    if (it == tree.spine.end() || *it != a) return std::nullopt;
    return static_cast<size_t>(it - tree.spine.begin());
}

}  // namespace

// BLAKE3 gives the left child the largest power of two below the length: 5000 gives 4096, and 4096
// gives 2048 because of the `- 1`. The length must exceed one chunk, or the split would not fall
// on a chunk boundary.
uint64_t left_subtree_len(uint64_t n) {
    return std::bit_floor(n - 1);
}

namespace {

// Takes the largest aligned power of two at each step. For 1024 to 5000 of a 5000-byte file the
// pieces are 1024 bytes at 1024, 2048 at 2048, and the short tail of 904 at 4096.
std::vector<Piece> split_uncapped(uint64_t start, uint64_t end, bool size_known, uint64_t size) {
    std::vector<Piece> out;
    uint64_t e = start;
    while (e < end) {
        // The file's end may form a piece of any length, as long as it fits below the alignment of
        // its start; only there does BLAKE3 have incomplete subtrees.
        if (size_known && end == size && e > 0 && end - e <= alignment(e)) {
            out.push_back({e, end - e});
            break;
        }
        if (end - e < kChunkLen) break;
        uint64_t f = std::bit_floor(end - e);
        if (e > 0) f = std::min(f, alignment(e));
        // This piece would be the whole file, whose value must be made as a root. No piece comes
        // out, and `tree_root` reads the bytes back.
        if (e == 0 && size_known && f == size) break;
        out.push_back({e, f});
        e += f;
    }
    return out;
}

// A piece longer than `max_piece` as the subtrees it is made of, in order.
void push_capped(std::vector<Piece>& out, Piece p, uint64_t max_piece) {
    if (max_piece == 0 || p.length <= max_piece) {
        out.push_back(p);
        return;
    }
    // Splits where BLAKE3 does, so the parts join back to the same value: with a limit of 2048,
    // 3000 bytes at 4096 become 2048 at 4096 and 952 at 6144.
    const uint64_t left = left_subtree_len(p.length);
    push_capped(out, {p.offset, left}, max_piece);
    push_capped(out, {p.offset + left, p.length - left}, max_piece);
}

}  // namespace

std::vector<Piece> split_aligned_subtrees(uint64_t start, uint64_t end, bool size_known,
                                          uint64_t size, uint64_t max_piece) {
    if (max_piece == 0) return split_uncapped(start, end, size_known, size);
    std::vector<Piece> capped;
    for (const Piece& p : split_uncapped(start, end, size_known, size))
        push_capped(capped, p, max_piece);
    return capped;
}

RangeCvHasher::RangeCvHasher(uint64_t offset, uint64_t length, bool size_known, uint64_t size,
                             uint64_t max_piece)
    : offset_(offset) {
    // Only whole chunks inside the range can be hashed here, so the start is rounded up and the
    // end down: 1000 to 4000 leaves 1024 to 3072. An end that is the file's end stays as it is,
    // since the last chunk may be short.
    const uint64_t end = offset + length;
    const uint64_t l = (offset + kChunkLen - 1) / kChunkLen * kChunkLen;
    const uint64_t m = (size_known && end == size) ? end : end / kChunkLen * kChunkLen;
    if (l < m) pieces_ = split_aligned_subtrees(l, m, size_known, size, max_piece);
    out_.reserve(pieces_.size());
    if (!pieces_.empty()) {
        fed_ = pieces_.front().offset;
        vt_b3_subtree_init(&hasher_, fed_ / kChunkLen);
    }
}

// `data` points at the range's first byte in every call, and `end` is the file offset up to which
// bytes are now present. `fed_` remembers the progress, so calls with a growing `end` hash each
// byte once.
void RangeCvHasher::advance(const uint8_t* data, uint64_t end) {
    while (next_ < pieces_.size()) {
        const Piece& p = pieces_[next_];
        const uint64_t piece_end = p.offset + p.length;
        // Inside a piece only whole chunks are fed: a chunk cut between two
        // calls would be hashed a block at a time.
        const uint64_t upto = end >= piece_end ? piece_end : end / kChunkLen * kChunkLen;
        // An `end` inside a chunk can round down to at or below `fed_`; the subtraction would then
        // wrap.
        if (upto > fed_) {
            vt_b3_subtree_update(&hasher_, data + (fed_ - offset_), upto - fed_);
            fed_ = upto;
        }
        if (fed_ < piece_end) return;
        PieceCv pc;
        pc.offset = p.offset;
        pc.length = p.length;
        vt_b3_subtree_finalize_cv(&hasher_, pc.cv.data());
        out_.push_back(pc);
        // Pieces adjoin, so the end of this one is the start of the next. The chunk number must be
        // set anew because it enters each chunk's hash.
        if (++next_ < pieces_.size()) vt_b3_subtree_init(&hasher_, fed_ / kChunkLen);
    }
}

std::vector<PieceCv> hash_range_cvs(uint64_t offset, std::span<const uint8_t> bytes,
                                    bool size_known, uint64_t size, uint64_t max_piece) {
    RangeCvHasher h(offset, bytes.size(), size_known, size, max_piece);
    h.advance(bytes.data(), offset + bytes.size());
    return h.take();
}

std::vector<EdgeChunks::Whole> EdgeChunks::add(uint64_t offset, std::span<const uint8_t> bytes,
                                               bool size_known, uint64_t size) {
    std::vector<Whole> out;
    const uint64_t end = offset + bytes.size();
    // The same bounds as hash_range_cvs: what lies outside them is kept here.
    const uint64_t l = (offset + kChunkLen - 1) / kChunkLen * kChunkLen;
    const uint64_t m = (size_known && end == size) ? end : end / kChunkLen * kChunkLen;
    // No whole chunk lies between the bounds, so all bytes are kept; otherwise only the ends
    // before `l` and from `m` on, either of which may be empty.
    if (l >= m) {
        add_piece(offset, bytes, size_known, size, out);
    } else {
        add_piece(offset, bytes.first(l - offset), size_known, size, out);
        add_piece(m, bytes.subspan(m - offset), size_known, size, out);
    }
    return out;
}

void EdgeChunks::add_piece(uint64_t offset, std::span<const uint8_t> piece, bool size_known,
                           uint64_t size, std::vector<Whole>& out) {
    while (!piece.empty()) {
        const uint64_t chunk = offset / kChunkLen * kChunkLen;
        const uint64_t at = offset - chunk;
        // Stops at the chunk's end, so a piece across a boundary fills two entries: 100 bytes at
        // 1000 put 24 into chunk 0 and 76 into chunk 1024.
        const uint64_t take = std::min<uint64_t>(piece.size(), kChunkLen - at);
        Partial& p = partial_[chunk];
        std::copy_n(piece.begin(), take, p.bytes.begin() + at);
        // Bits [at, at + take): a byte that came twice is counted once.
        p.have |= (~std::bitset<kChunkLen>() >> (kChunkLen - take)) << at;
        // The file's last chunk may be short; with the size unknown it is
        // left to the read-back.
        const uint64_t whole = size_known ? std::min<uint64_t>(kChunkLen, size - chunk) : kChunkLen;
        // In a file of 5000 bytes the chunk at 4096 is whole with 904 bytes.
        if (p.have.count() >= whole) {
            out.push_back({chunk, whole, p.bytes});
            partial_.erase(chunk);
        }
        offset += take;
        piece = piece.subspan(take);
    }
}

// Safe order for several threads: the cache and the edge chunks are touched only under `tree.mu`,
// while the hashing runs outside it.
void add_buffer(TreeHash& tree, uint64_t offset, std::span<const uint8_t> bytes, bool size_known,
                uint64_t size) {
    // Pieces are capped at the block length because `merge_cvs` records a block's value only when
    // it meets a node of exactly that block.
    const uint64_t block = tree.tree.block;
    auto cvs = hash_range_cvs(offset, bytes, size_known, size, block);
    std::vector<EdgeChunks::Whole> wholes;
    {
        std::lock_guard lk(tree.mu);
        for (const PieceCv& p : cvs) merge_cvs(tree.tree, p.offset, p.cv, p.length);
        wholes = tree.edges.add(offset, bytes, size_known, size);
    }
    if (wholes.empty()) return;
    // Chunks put together are hashed without the lock, like the rest.
    cvs.clear();
    for (const auto& w : wholes)
        for (const PieceCv& pc :
             hash_range_cvs(w.offset, std::span(w.bytes.data(), w.length), size_known, size, block))
            cvs.push_back(pc);
    std::lock_guard lk(tree.mu);
    for (const PieceCv& p : cvs) merge_cvs(tree.tree, p.offset, p.cv, p.length);
}

// Lists where the nodes along the tree's right edge start, by splitting the remainder again and
// again. For 7168 bytes this gives 0, 4096 and 6144; up to one chunk gives just 0.
std::vector<uint64_t> treehash_spine_splits(uint64_t n) {
    std::vector<uint64_t> out{0};
    uint64_t sum = 0;
    while (n - sum > kChunkLen) {
        sum += left_subtree_len(n - sum);
        out.push_back(sum);
    }
    return out;
}

TreeCache::TreeCache(std::optional<uint64_t> size) : size(size) {
    if (size) spine = treehash_spine_splits(*size);
}

// Joins the new node with a cached neighbour as long as one fits, then stores the result under its
// start. Each join removes the neighbour from the cache. Callers that share the tree must hold its
// lock.
void merge_cvs(TreeCache& tree, uint64_t a, const Cv& cv, uint64_t w) {
    Cv c = cv;
    const bool known = tree.size.has_value();
    const uint64_t n = tree.size.value_or(0);
    auto whole_file = [&](uint64_t pa, uint64_t pw) { return known && pa == 0 && pw == n; };
    const uint64_t block = known ? tree.block : 0;
    for (;;) {
        // Checked on each round, so a block is recorded whether it came as one piece or grew from
        // smaller ones. The last block may be short.
        if (block != 0 && a % block == 0 && (w == block || (a + w == n && w < block)))
            tree.blocks[a] = c;
        if (is_regular(a, w)) {
            // An odd position among nodes of this width means a right child, whose sibling starts
            // at `a - w`; an even one is a left child with its sibling at `a + w`.
            if ((a / w) % 2 == 1) {
                auto it = tree.cache.find(a - w);
                if (it != tree.cache.end() && it->second.second == w && !whole_file(a - w, 2 * w)) {
                    c = parent(it->second.first, c);
                    tree.cache.erase(it);
                    a -= w;
                    w *= 2;
                    continue;
                }
            } else {
                auto it = tree.cache.find(a + w);
                if (it != tree.cache.end()) {
                    const uint64_t g = it->second.second;
                    bool merge = false;
                    if (g == w) {
                        merge = true;
                    } else if (known && a + w + g == n) {
                        // A narrower right sibling is allowed only at the file's end, and only if
                        // the spine splits there: in 7168 bytes, 2048 at 4096 joins 1024 at 6144.
                        auto j = spine_index(tree, a);
                        merge = j && *j + 1 < tree.spine.size() && tree.spine[*j + 1] == a + w;
                    }
                    if (merge && !whole_file(a, w + g)) {
                        c = parent(c, it->second.first);
                        tree.cache.erase(it);
                        w += g;
                        continue;
                    }
                }
            }
        }
        // The last piece of the right edge joins the edge piece before it. A
        // regular last piece (a power of two at the end) is taken too, so the
        // cache ends the same whatever order the pieces came in.
        if (known && a + w == n) {
            auto i = spine_index(tree, a);
            // With 7168 bytes, the piece at 6144 looks back to 4096 and needs exactly 2048 bytes
            // cached there. The joined 3072 bytes at 4096 then stay cached, as joining them with
            // offset 0 would make the whole file.
            if (i && *i >= 1) {
                const uint64_t s = tree.spine[*i - 1];
                auto it = tree.cache.find(s);
                if (it != tree.cache.end() && it->second.second == a - s && !whole_file(s, n - s)) {
                    c = parent(it->second.first, c);
                    tree.cache.erase(it);
                    a = s;
                    w = n - s;
                    continue;
                }
            }
        }
        tree.cache[a] = {c, w};
        return;
    }
}

namespace {
// The reader keeps a reference, so `file` must outlive it.
ReadExact file_reader(const platform::File& file) {
    return [&file](uint64_t offset, std::span<uint8_t> out) {
        return file.read_exact_at(offset, out);
    };
}
}  // namespace

Result<Cv> hash_file_range(const platform::File& file, uint64_t offset, uint64_t length,
                           std::vector<uint8_t>& buf) {
    return hash_file_range(file_reader(file), offset, length, buf);
}

Result<Cv> cv_lookup_or_hash(TreeCache& tree, const platform::File& file, uint64_t a, uint64_t b,
                             std::vector<uint8_t>& buf) {
    return cv_lookup_or_hash(tree, file_reader(file), a, b, buf);
}

Result<Cv> tree_root(TreeCache& tree, const platform::File& file, uint64_t n) {
    return tree_root(tree, file_reader(file), n);
}

Result<Cv> hash_file_range(const ReadExact& file, uint64_t offset, uint64_t length,
                           std::vector<uint8_t>& buf) {
    if (offset % kChunkLen != 0 || length == 0) bad_piece();
    // Grows to the capacity the caller reserved, so the 4 MiB kept by `tree_root` are used in
    // full, and an empty buffer gets 1 MiB.
    if (buf.size() < kReadPiece) buf.resize(std::max<uint64_t>(buf.capacity(), kReadPiece));
    vt_b3_subtree_hasher h;
    vt_b3_subtree_init(&h, offset / kChunkLen);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t n = std::min<uint64_t>(buf.size(), length - done);
        auto r = file(offset + done, std::span(buf.data(), n));
        if (!r) return fail(std::move(r).error().context(kReadBackContext));
        vt_b3_subtree_update(&h, buf.data(), n);
        done += n;
    }
    Cv out;
    vt_b3_subtree_finalize_cv(&h, out.data());
    return out;
}

// Gives the value of the `b` bytes at `a`. An exact cache entry is removed as it is used, so
// asking again reads the file.
Result<Cv> cv_lookup_or_hash(TreeCache& tree, const ReadExact& file, uint64_t a, uint64_t b,
                             std::vector<uint8_t>& buf) {
    auto it = tree.cache.find(a);
    if (it != tree.cache.end() && it->second.second == b) {
        Cv cv = it->second.first;
        tree.cache.erase(it);
        return cv;
    }
    if (b > kChunkLen) {
        auto inside = tree.cache.lower_bound(a);
        // Splits only if some cached node starts inside the range; with none, one read-back of the
        // whole range does. If only 2048 bytes at 4096 are cached, a request for 3072 there uses
        // them and reads just 1024 at 6144.
        if (inside != tree.cache.end() && inside->first < a + b) {
            const uint64_t f = left_subtree_len(b);
            Cv left = VT_TRY(cv_lookup_or_hash(tree, file, a, f, buf));
            Cv right = VT_TRY(cv_lookup_or_hash(tree, file, a + f, b - f, buf));
            return parent(left, right);
        }
    }
    return hash_file_range(file, a, b, buf);
}

Result<Cv> tree_root(TreeCache& tree, const ReadExact& file, uint64_t n) {
    // Nodes merged without the size, or with another one, may not belong to this tree. Those past
    // the end go, as do incomplete ones that do not reach the new end.
    if (!tree.size || *tree.size != n) {
        tree.size = n;
        tree.spine = treehash_spine_splits(n);
        for (auto it = tree.cache.begin(); it != tree.cache.end();) {
            const uint64_t a = it->first, w = it->second.second;
            const bool beyond = a + w > n;
            const bool stray = !is_regular(a, w) && a + w != n;
            it = (beyond || stray) ? tree.cache.erase(it) : std::next(it);
        }
    }
    // Reserved, not filled: only a read-back touches it.
    std::vector<uint8_t> buf;
    buf.reserve(kRootBuffer);
    Cv out;
    // A single chunk has no parent node, so it is hashed directly as the root; this covers an
    // empty file too.
    if (n <= kChunkLen) {
        std::array<uint8_t, kChunkLen> small{};
        auto r = file(0, std::span(small.data(), n));
        if (!r) return fail(std::move(r).error().context(kReadBackContext));
        vt_b3_hash(small.data(), n, out.data());
        return out;
    }
    const uint64_t t = left_subtree_len(n);
    Cv left = VT_TRY(cv_lookup_or_hash(tree, file, 0, t, buf));
    Cv right = VT_TRY(cv_lookup_or_hash(tree, file, t, n - t, buf));
    // The one join made with the root flag.
    vt_b3_parent_root(left.data(), right.data(), out.data());
    return out;
}

std::string cv_hex(const Cv& cv) {
    return hex_encode(cv);
}

}  // namespace vantoro::engine::treehash
