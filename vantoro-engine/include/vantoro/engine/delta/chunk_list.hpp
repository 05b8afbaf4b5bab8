#pragma once
// The chunk list of a file: its content-defined chunks in file order, each
// named by the first half of its SHA-256, and the "VTD1" bytes that carry a
// list between programs (the server's delta manifests, uploads, kept lists).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::delta {

using ChunkId = std::array<uint8_t, 16>;

struct ChunkEntry {
    ChunkId id{};      // bytes 0..15 of the SHA-256 of the chunk's bytes
    uint32_t len = 0;  // the chunk's length in bytes

    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct ChunkList {
    std::vector<ChunkEntry> entries;  // in file order; the first starts at offset 0
    uint64_t size = 0;                // the file's size: the sum of all lengths
    uint32_t target = 0;              // the target chunk size the file was cut with

    friend bool operator==(const ChunkList&, const ChunkList&) = default;
};

inline constexpr uint32_t kMinChunkTarget = 65'536;
inline constexpr uint32_t kMaxChunkTarget = 4'194'304;
inline constexpr size_t kChunkListHeaderBytes = 20;
inline constexpr size_t kChunkListEntryBytes = 20;

// Refuses a target chunk size that is not a power of two from 64 KiB to 4 MiB
// with "a chunk size of N bytes is not one this version uses".
Result<void> check_chunk_target(uint32_t target);

// The target chunk size for cutting a file of `file_size` bytes afresh: the
// smallest power of two of at least size / 100,000, kept within 64 KiB..4 MiB.
uint32_t chunk_target_for(uint64_t file_size);

// The "VTD1" form: magic, size (u64), target (u32), count (u32), then per
// entry its length (u32) and id (16 bytes); little-endian, no padding.
std::vector<uint8_t> write_chunk_list(const ChunkList& list);

// Reads the "VTD1" form back and checks every invariant a chunker guarantees.
Result<ChunkList> read_chunk_list(std::span<const uint8_t> bytes);

}  // namespace vantoro::engine::delta
