#pragma once
// The packet numbers a receiving lane has seen, as ascending, disjoint,
// never-adjacent inclusive ranges, and the conversion of byte ranges an item
// already holds into whole blocks.

#include <cstdint>
#include <deque>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/proto/lane_packet.hpp"

namespace vantoro::engine {

enum class PacketSeen : uint8_t { New, Duplicate };

// Enters `pn` into the ranges: below `floor_pn` or inside a range it is a
// duplicate; otherwise it extends, merges or opens a range.
PacketSeen record_packet_number(std::deque<proto::PnRange>& ranges, uint64_t floor_pn, uint64_t pn);

// Drops ranges ending below `below` as long as two remain; the new floor.
uint64_t prune_ranges(std::deque<proto::PnRange>& ranges, uint64_t below, uint64_t floor_pn);

// Whole-block ranges [first, last] of byte ranges [start, end): first = start
// rounded up to a block, end rounded down except at the item's end, where the
// short last block counts. Ranges that cover no whole block are dropped; the
// order is kept. The block size is at least 1.
std::vector<proto::PnRange> byte_ranges_to_blocks(const RangeList& ranges, uint64_t block_size,
                                                  uint64_t item_size);

}  // namespace vantoro::engine
