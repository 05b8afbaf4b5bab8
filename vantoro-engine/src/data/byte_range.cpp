/*
 * Adds to and subtracts from lists of half-open byte ranges, returning a new list each time.
 * add_range relies on a list sorted by start without overlaps, and both functions keep it so.
 */
#include "vantoro/engine/data/byte_range.hpp"

#include <algorithm>

namespace vantoro::engine {

RangeList remove_range(const RangeList& list, uint64_t a, uint64_t b) {
    RangeList out;
    out.reserve(list.size() + 1);
    for (const auto& r : list) {
        if (r.end <= a || r.start >= b) {
            out.push_back(r);
            continue;
        }
        // Cutting 3 to 5 out of 0 to 10 leaves 0 to 3 and 5 to 10, hence the one extra place
        // reserved.
        if (r.start < a) out.push_back({r.start, a});
        if (r.end > b) out.push_back({b, r.end});
    }
    return out;
}

RangeList add_range(const RangeList& list, uint64_t a, uint64_t b) {
    RangeList out;
    out.reserve(list.size() + 1);
    size_t i = 0;
    // The strict comparison lets touching ranges merge: 0 to 5 plus 5 to 8 becomes 0 to 8.
    for (; i < list.size() && list[i].end < a; ++i) out.push_back(list[i]);
    ByteRange merged{a, b};
    for (; i < list.size() && list[i].start <= b; ++i) {
        merged.start = std::min(merged.start, list[i].start);
        merged.end = std::max(merged.end, list[i].end);
    }
    out.push_back(merged);
    for (; i < list.size(); ++i) out.push_back(list[i]);
    return out;
}

uint64_t ranges_total(const RangeList& list) {
    uint64_t total = 0;
    for (const auto& r : list) total += r.len();
    return total;
}

}  // namespace vantoro::engine
