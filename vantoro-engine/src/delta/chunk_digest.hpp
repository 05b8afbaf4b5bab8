#pragma once
// Chunk ids: the first 16 bytes of the SHA-256 of a chunk's bytes, computed
// for many chunks at once on up to n threads.

#include <cstddef>
#include <span>
#include <vector>

#include "vantoro/engine/delta/chunk_list.hpp"

namespace vantoro::engine::delta {

// The bytes of one chunk as two ranges: the part carried over from earlier
// read buffers (often empty) followed by a range of the current buffer.
struct ChunkPiece {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;

    size_t size() const { return first.size() + second.size(); }
};

// One id per piece, in the order of the pieces, on the calling thread.
std::vector<ChunkId> chunk_digest_list(std::span<const ChunkPiece> pieces);

// The same ids, with the pieces shared by bytes among at most `threads`
// threads. The result never depends on the thread count.
std::vector<ChunkId> hash_chunk_pieces(std::span<const ChunkPiece> pieces, size_t threads);

}  // namespace vantoro::engine::delta
