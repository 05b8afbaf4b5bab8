#include "stream/send_chunks.hpp"

#include <algorithm>
#include <string>

namespace vantoro::engine {

uint64_t stream_chunk_count(uint64_t size) {
    return size / kStreamChunkBytes + (size % kStreamChunkBytes != 0 ? 1 : 0);
}

Result<RangeList> held_byte_ranges(const std::vector<std::pair<uint64_t, uint64_t>>& have,
                                   uint64_t size) {
    const uint64_t count = stream_chunk_count(size);
    RangeList ranges;
    ranges.reserve(have.size());
    for (const auto& [first, last] : have) {
        if (first > last || last >= count) {
            return fail("the receiver claims chunks " + std::to_string(first) + "-" +
                        std::to_string(last) + " of " + std::to_string(count));
        }
        // Both ends are below the chunk count, so neither product overflows.
        ranges.push_back(
            ByteRange{first * kStreamChunkBytes, std::min(size, (last + 1) * kStreamChunkBytes)});
    }
    // Overlapping pairs would otherwise count their common bytes twice in
    // the resumed total and fail the byte-count check of a good copy.
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    RangeList merged;
    for (const ByteRange& r : ranges) {
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

bool HeldChunks::holds(uint64_t start, uint64_t end) {
    while (next_ < held_.size() && held_[next_].end <= start) ++next_;
    return next_ < held_.size() && held_[next_].start <= start && end <= held_[next_].end;
}

}  // namespace vantoro::engine
