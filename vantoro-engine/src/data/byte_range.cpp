#include "vantoro/engine/data/byte_range.hpp"

namespace vantoro::engine {

RangeList remove_range(const RangeList& list, uint64_t a, uint64_t b) {
    RangeList out;
    out.reserve(list.size() + 1);
    for (const auto& r : list) {
        if (r.end <= a || r.start >= b) {
            out.push_back(r);
            continue;
        }
        if (r.start < a) out.push_back({r.start, a});
        if (r.end > b) out.push_back({b, r.end});
    }
    return out;
}

uint64_t ranges_total(const RangeList& list) {
    uint64_t total = 0;
    for (const auto& r : list) total += r.len();
    return total;
}

}  // namespace vantoro::engine
