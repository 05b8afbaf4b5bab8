#pragma once
// BLAKE3 of a file rebuilt from pieces written in any order. Every written
// buffer is cut into whole subtrees of the file's BLAKE3 tree, hashed at its
// true offset into a chaining value, and merged with its siblings in a cache;
// the 1 KiB chunks that buffer edges cut are put together from the bytes on
// either side as they arrive; at the end the root is composed from the cache
// and only what the cache lacks is read back from the file.

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/error.hpp"

namespace vantoro::engine::treehash {

inline constexpr uint64_t kChunkLen = 1024;

using Cv = std::array<uint8_t, 32>;

// A byte range hashed as one subtree; offset is a multiple of 1024.
struct Piece {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const Piece&) const = default;
};

struct PieceCv {
    uint64_t offset = 0;
    Cv cv{};
    uint64_t length = 0;
};

// The largest power of two strictly below n (n > 1024): where BLAKE3 splits a
// node of n bytes.
uint64_t left_subtree_len(uint64_t n);

// Cuts [start, end) (start a multiple of 1024) into whole subtrees from the
// left. With the size known and `end` at the end of the file, the last piece
// may be short; a piece never spans the whole file. With `max_piece` (a power
// of two, 1024 or more) no piece is longer: larger ones are cut into their
// subtrees, so every node of that size forms in a cache.
std::vector<Piece> split_aligned_subtrees(uint64_t start, uint64_t end, bool size_known,
                                          uint64_t size, uint64_t max_piece = 0);

// The chaining values of the whole subtrees inside a buffer written at
// `offset`; the partial chunks at its edges are left out.
std::vector<PieceCv> hash_range_cvs(uint64_t offset, std::span<const uint8_t> bytes,
                                    bool size_known, uint64_t size, uint64_t max_piece = 0);

// The same subtrees hashed while a buffer fills from its start: a stretch
// hashed right after it was read is still in the processor's cache, where a
// whole buffer read first has pushed its start out.
class RangeCvHasher {
  public:
    // For the buffer of `length` bytes written at `offset`.
    RangeCvHasher(uint64_t offset, uint64_t length, bool size_known, uint64_t size,
                  uint64_t max_piece = 0);
    // The buffer (`data` is its first byte) holds its bytes up to the file
    // offset `end`: hashes the whole chunks among them not hashed yet.
    void advance(const uint8_t* data, uint64_t end);
    // Once the buffer is full and advanced to its end: the values, in order.
    std::vector<PieceCv> take() { return std::move(out_); }

  private:
    uint64_t offset_;
    std::vector<Piece> pieces_;
    size_t next_ = 0;   // the piece being hashed
    uint64_t fed_ = 0;  // file offset up to which it is hashed
    vt_b3_subtree_hasher hasher_;
    std::vector<PieceCv> out_;
};

// The offsets of the subtrees along the right edge of a file of size n.
std::vector<uint64_t> treehash_spine_splits(uint64_t n);

// The cache of subtree chaining values of one file, keyed by offset.
struct TreeCache {
    std::optional<uint64_t> size;
    std::vector<uint64_t> spine;
    std::map<uint64_t, std::pair<Cv, uint64_t>> cache;  // offset -> (CV, length)
    // With a block size (a power of two, 1024 or more; the size known), the
    // CV of every block [k × block, min(size, (k + 1) × block)) kept as it
    // forms, before it merges on: what a resume record says its blocks held.
    // A file of one block has none (its node is the root).
    uint64_t block = 0;
    std::map<uint64_t, Cv> blocks;  // block offset -> CV

    explicit TreeCache(std::optional<uint64_t> size = std::nullopt);
};

// The chunks that buffer edges cut, kept until the bytes on their other side
// arrive, in whatever order buffers come.
class EdgeChunks {
  public:
    // A chunk whose bytes are all there, to be hashed.
    struct Whole {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::array<uint8_t, kChunkLen> bytes{};
    };
    // Keeps the bytes of a buffer written at `offset` that hash_range_cvs
    // leaves out; the chunks they complete.
    std::vector<Whole> add(uint64_t offset, std::span<const uint8_t> bytes, bool size_known,
                           uint64_t size);
    // Chunks still waiting for bytes.
    size_t waiting() const { return partial_.size(); }

  private:
    struct Partial {
        std::array<uint8_t, kChunkLen> bytes{};
        std::bitset<kChunkLen> have;
    };
    void add_piece(uint64_t offset, std::span<const uint8_t> piece, bool size_known, uint64_t size,
                   std::vector<Whole>& out);
    std::map<uint64_t, Partial> partial_;  // by chunk offset
};

// The cache shared by the threads that hash a file, behind one lock.
struct TreeHash {
    explicit TreeHash(std::optional<uint64_t> size) : tree(size) {}
    std::mutex mu;
    TreeCache tree;
    EdgeChunks edges;
};

// Puts one piece's CV into the cache, merging it with siblings that are there.
void merge_cvs(TreeCache& tree, uint64_t offset, const Cv& cv, uint64_t length);

// A written buffer into the shared tree: its whole subtrees are hashed
// without the lock, and the chunks its edges cut once the bytes on their
// other side arrived, so the root needs no read-back for them.
void add_buffer(TreeHash& tree, uint64_t offset, std::span<const uint8_t> bytes, bool size_known,
                uint64_t size);

// Fills the span with the hashed item's bytes at an offset, or fails.
using ReadExact = std::function<Result<void>(uint64_t offset, std::span<uint8_t> out)>;

// Hashes [offset, offset + length) of the file as a subtree, reading in
// pieces of at least 1 MiB through `buf`.
Result<Cv> hash_file_range(const platform::File& file, uint64_t offset, uint64_t length,
                           std::vector<uint8_t>& buf);

// The CV of a node: from the cache, composed from cached descendants, or read
// back from the file.
Result<Cv> cv_lookup_or_hash(TreeCache& tree, const platform::File& file, uint64_t offset,
                             uint64_t length, std::vector<uint8_t>& buf);

// The file's BLAKE3 hash, for a file of n bytes; empties the cache entries it
// uses.
Result<Cv> tree_root(TreeCache& tree, const platform::File& file, uint64_t n);

// The same three over any positioned reader (a tree's packed stream).
Result<Cv> hash_file_range(const ReadExact& read, uint64_t offset, uint64_t length,
                           std::vector<uint8_t>& buf);
Result<Cv> cv_lookup_or_hash(TreeCache& tree, const ReadExact& read, uint64_t offset,
                             uint64_t length, std::vector<uint8_t>& buf);
Result<Cv> tree_root(TreeCache& tree, const ReadExact& read, uint64_t n);

std::string cv_hex(const Cv& cv);

}  // namespace vantoro::engine::treehash
