#pragma once
// How a stream sender cuts an item into chunks, and which of them it may skip
// because the receiver already holds them.

#include <cstdint>
#include <utility>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// 1 MiB less 512 bytes: one data frame's payload, and the unit the receiver's
// have list counts in.
inline constexpr uint64_t kStreamChunkBytes = 1'048'064;

// ceil(size / chunk); 0 for an empty item.
uint64_t stream_chunk_count(uint64_t size);

// The byte ranges the receiver's inclusive chunk pairs stand for, sorted with
// overlapping and touching ranges joined, so that their total counts every
// held byte once. A pair with first > last or reaching past the last chunk is
// the error "the receiver claims chunks F-L of N".
Result<RangeList> held_byte_ranges(const std::vector<std::pair<uint64_t, uint64_t>>& have,
                                   uint64_t size);

// Walks chunk positions in order and says which lie wholly inside a held
// range. Positions must not go back.
class HeldChunks {
  public:
    explicit HeldChunks(const RangeList& held) : held_(held) {}
    bool holds(uint64_t start, uint64_t end);

  private:
    const RangeList& held_;
    size_t next_ = 0;
};

}  // namespace vantoro::engine
