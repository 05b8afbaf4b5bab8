/*
 * Records packet numbers as inclusive ranges, lowest first, and converts byte ranges to block
 * ranges. Pruning drops low ranges and returns a raised floor; later recordings must use that
 * floor, or numbers from the dropped ranges would count as new again.
 */
#include "ranges/received_ranges.hpp"

namespace vantoro::engine {

PacketSeen record_packet_number(std::deque<proto::PnRange>& ranges, uint64_t floor_pn,
                                uint64_t pn) {
    if (pn < floor_pn) return PacketSeen::Duplicate;
    if (ranges.empty()) {
        ranges.push_back({pn, pn});
        return PacketSeen::New;
    }
    proto::PnRange& top = ranges.back();
    if (pn == top.last + 1) {
        top.last = pn;
        return PacketSeen::New;
    }
    if (pn > top.last + 1) {
        ranges.push_back({pn, pn});
        return PacketSeen::New;
    }
    // Walk down from the highest range to the one at or below pn.
    size_t i = ranges.size();
    while (i > 0 && ranges[i - 1].first > pn) --i;
    // ranges[i - 1] (A) starts at or below pn; ranges[i] (B) starts above it.
    if (i > 0 && pn <= ranges[i - 1].last) return PacketSeen::Duplicate;
    // With ranges 1-3 and 5-9, number 4 touches both and leaves 1-9; number 4 beside 1-3 and 7-9
    // only extends the first to 1-4.
    bool joins_a = i > 0 && ranges[i - 1].last + 1 == pn;
    bool joins_b = i < ranges.size() && pn + 1 == ranges[i].first;
    if (joins_a && joins_b) {
        ranges[i - 1].last = ranges[i].last;
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (joins_a) {
        ranges[i - 1].last = pn;
    } else if (joins_b) {
        ranges[i].first = pn;
    } else {
        ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), proto::PnRange{pn, pn});
    }
    return PacketSeen::New;
}

uint64_t prune_ranges(std::deque<proto::PnRange>& ranges, uint64_t below, uint64_t floor_pn) {
    while (ranges.size() >= 2 && ranges.front().last < below) {
        // The floor moves just past the dropped range, so its numbers remain duplicates without
        // being stored.
        floor_pn = ranges.front().last + 1;
        ranges.pop_front();
    }
    return floor_pn;
}

std::vector<proto::PnRange> byte_ranges_to_blocks(const RangeList& ranges, uint64_t block_size,
                                                  uint64_t item_size) {
    std::vector<proto::PnRange> out;
    uint64_t blocks = item_size / block_size + (item_size % block_size != 0);
    for (const auto& r : ranges) {
        // With blocks of 100 and an item of 250 bytes, bytes 50 to 250 give blocks 1 to 2, while
        // bytes 50 to 150 cover no whole block.
        uint64_t first = r.start / block_size + (r.start % block_size != 0);
        uint64_t end_block = r.end < item_size ? r.end / block_size : blocks;
        if (first < end_block) out.push_back({first, end_block - 1});
    }
    return out;
}

}  // namespace vantoro::engine
