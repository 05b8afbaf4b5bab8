#pragma once
// What vouches for the bytes a download keeps in its part file. As pieces
// arrive they are hashed into the file's BLAKE3 tree, whose blocks' hashes
// go in the resume record beside the ranges. Bytes held from an earlier run
// (this route's or another's) are read back once before they are kept: a
// block whose hash differs, or whose entry does not read, is fetched again.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

namespace treehash = engine::treehash;

// A piece's plain BLAKE3, as records of earlier versions kept it under
// "hashes" as [[start,end,"hex"],…].
struct PieceHash {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    std::array<uint8_t, 32> digest{};
};

// The piece hashes of a record of that form, those inside `held`; `unread`
// holds the pieces whose entry does not read. `all_unread`: the list itself
// does not read, so nothing held is vouched for.
struct PieceHashes {
    std::vector<PieceHash> pieces;
    engine::RangeList unread;
    bool all_unread = false;
};
PieceHashes read_piece_hashes(std::string_view record, const engine::RangeList& held);

// The pieces whose bytes in `part` no longer hash as they did when they
// arrived.
Result<std::vector<PieceHash>> changed_pieces(const engine::platform::File& part,
                                              const std::vector<PieceHash>& hashes);

// The hash each block of `part` has now, in the order given, read on as
// many threads as a whole-file hash uses.
Result<std::vector<treehash::Cv>> hash_blocks(const engine::platform::File& part,
                                              const std::vector<engine::HeldBlock>& blocks);

// The hashes of one piece as it arrives, kept apart from the file's tree
// until the piece is recorded: the whole subtrees of each buffer, and the
// bytes of the chunks its edges cut.
class PieceTree {
  public:
    PieceTree(uint64_t size, uint64_t block) : size_(size), block_(block) {}
    // The bytes written at `offset`.
    void add(uint64_t offset, std::span<const uint8_t> bytes);
    // Into the file's tree, where the blocks they complete take their hashes.
    void merge_into(treehash::TreeHash& tree) const;

  private:
    uint64_t size_;
    uint64_t block_;
    std::vector<treehash::PieceCv> cvs_;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> edges_;
};

}  // namespace vantoro::receive
