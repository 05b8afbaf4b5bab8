#pragma once
// The resume record of a part file: the byte ranges safely on disk, kept in
// the ".resume" side file so an interrupted receive can continue. A record is
// accepted back only when it still describes exactly this part file.
//
// Beside the ranges a record holds the hash of each block they touch, so a
// route that continues another's part file can check the bytes it keeps: a
// part file changed between two runs is caught before it is trusted. The
// block size grows with the file, so a record never lists more than 1024
// hashes, and it is rewritten at a bounded cost however large the file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/treehash/treehash.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint64_t RESUME_MIN_BLOCK = 1048576;
inline constexpr uint64_t RESUME_MAX_BLOCKS = 1024;

// Bytes per hashed block of a file of `size` bytes: 1 MiB, doubled until the
// file has at most 1024 blocks.
uint64_t resume_block_size(uint64_t size);

// The hashes of a record: the block size and one entry per block its ranges
// touch, in order. An entry is a block's BLAKE3 chaining value at its place
// in the file's tree, or none: the block is not wholly held, its hash is not
// known, or (read back) the entry does not read. Hashes that are not a list
// read as none for every block.
struct BlockHashes {
    uint64_t block = 0;
    std::vector<std::optional<treehash::Cv>> hashes;

    bool operator==(const BlockHashes&) const = default;
};

struct ResumeState {
    uint32_t v = 1;
    uint64_t size = 0;
    std::optional<int64_t> mtime;  // the offered time, in the sender's unit
    RangeList ranges;
    // Absent in records written before blocks were hashed.
    std::optional<BlockHashes> blocks = std::nullopt;

    bool operator==(const ResumeState&) const = default;
};

// A block a record's ranges touch: where it lies, whether the ranges hold
// all of it, and its hash when the record gives one.
struct HeldBlock {
    uint64_t start = 0;
    uint64_t end = 0;
    bool whole = false;
    std::optional<treehash::Cv> hash;

    bool operator==(const HeldBlock&) const = default;
};

// The blocks of `block` bytes (the last one shorter) that `ranges` touch.
std::vector<HeldBlock> touched_blocks(const RangeList& ranges, uint64_t size, uint64_t block);

// The hashes to record beside `ranges`: those of `known` (block offset ->
// hash) for the blocks the ranges hold whole, none for the others.
BlockHashes block_hashes_for(const RangeList& ranges, uint64_t size,
                             const std::map<uint64_t, treehash::Cv>& known);

// The blocks a record with hashes vouches for, each with its entry: fails
// when the record does not match its ranges (a block size other than this
// file's, or another number of entries than blocks).
Result<std::vector<HeldBlock>> record_blocks(const ResumeState& state);

// {"v":1,"size":…,"mtime":…|null,"ranges":[[a,b],…]}, then with hashes
// ,"block":…,"hashes":["hex"|null,…]
std::string resume_state_to_json(const ResumeState& state);

// Reads that text back; whether the record fits a part file is
// read_resume_state's to judge.
Result<ResumeState> parse_resume_state(std::string_view text);

// Saves what the part file holds: the ranges written to it less the copies
// still pending, with the hashes of the blocks `tree` has seen whole (none
// without a tree). The part file's data is flushed to disk first, so the
// record never claims bytes the disk does not have. With nothing held the
// record is deleted instead.
Result<void> save_resume_state(const std::filesystem::path& resume_path,
                               std::optional<uint64_t> size, std::optional<int64_t> mtime,
                               ReceivedState& received, PendingCopies& pending,
                               const platform::File& part_file, treehash::TreeHash* tree = nullptr);

// The stored record when it parses, matches the size and the (present) mtime,
// and the part file is a regular file of its own of exactly that size. With
// `absent_mtimes_match`, a record without a time also matches a file without
// one (a server that states no times).
std::optional<ResumeState> read_resume_state(const std::filesystem::path& part_path,
                                             const std::filesystem::path& resume_path,
                                             uint64_t size, std::optional<int64_t> mtime,
                                             bool absent_mtimes_match = false);

// The ranges of the record beside a partial file ("<path>.resume").
std::optional<RangeList> load_resume_state(const std::filesystem::path& path, uint64_t size,
                                           int64_t mtime);

}  // namespace vantoro::engine
