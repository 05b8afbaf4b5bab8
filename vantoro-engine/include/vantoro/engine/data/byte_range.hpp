#pragma once
// Byte ranges of an item: [start, end) with start < end. A range list is
// sorted by start and its ranges are disjoint.

#include <cstdint>
#include <vector>

namespace vantoro::engine {

struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;

    uint64_t len() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

using RangeList = std::vector<ByteRange>;

// The list with [a, b) taken out; order is kept and a range may split in two.
RangeList remove_range(const RangeList& list, uint64_t a, uint64_t b);

// The list with [a, b) added (a < b), ranges that overlap or touch merged.
RangeList add_range(const RangeList& list, uint64_t a, uint64_t b);
// Total bytes of a list.
uint64_t ranges_total(const RangeList& list);

}  // namespace vantoro::engine
