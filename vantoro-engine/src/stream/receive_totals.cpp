/*
 * Rounds the byte ranges a sink already holds to whole blocks, then counts what a receive adds to
 * them. The blocks from stream_present_blocks seed the coverage set of a ReceiveTotals. Data
 * frames feed both that set and the running byte count, while end frames add to a separate sum.
 * The final check compares these with the sender's Eof, so it has meaning only once all_in()
 * holds.
 */
#include "stream/receive_totals.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "ranges/received_ranges.hpp"

namespace vantoro::engine {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t add_saturating(uint64_t a, uint64_t b) {
    // Compared by subtraction because a + b could itself wrap.
    return b > kMax - a ? kMax : a + b;
}

// The byte end of block `last` in an item of `size` bytes.
uint64_t block_end(uint64_t last, uint64_t size) {
    // Testing the quotient first keeps the product below within size, so it cannot overflow. With
    // size 1'500'000, block 0 ends at 1'048'064 and block 1 at 1'500'000.
    if (last >= size / kStreamHaveBlock) return size;
    return (last + 1) * kStreamHaveBlock;
}

}  // namespace

PresentBlocks stream_present_blocks(RangeList held, uint64_t size) {
    if (held.size() > kStreamHaveRanges) {
        std::stable_sort(held.begin(), held.end(),
                         [](const ByteRange& a, const ByteRange& b) { return a.len() > b.len(); });
        held.resize(kStreamHaveRanges);
        // Picking the longest ranges lost the ascending order that the have list promises.
        std::sort(held.begin(), held.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    }
    PresentBlocks out;
    for (const auto& r : byte_ranges_to_blocks(held, kStreamHaveBlock, size)) {
        const uint64_t start = r.first * kStreamHaveBlock;
        const uint64_t end = block_end(r.last, size);
        if (end <= start) continue;
        out.have.emplace_back(r.first, r.last);
        out.bytes += end - start;
    }
    return out;
}

ReceiveTotals::ReceiveTotals(std::optional<uint64_t> size, const PresentBlocks& present)
    : size_(size) {
    if (!size_) return;
    for (const auto& [first, last] : present.have)
        covered_.insert(first * kStreamHaveBlock, block_end(last, *size_));
}

Result<void> ReceiveTotals::add_data(uint64_t offset, uint64_t length) {
    if (size_) {
        // With length checked first, the subtraction cannot wrap, and offset + length stays within
        // size.
        if (length > *size_ || offset > *size_ - length)
            return fail("data past the end of the file");
        covered_.insert(offset, offset + length);
    }
    received_ = add_saturating(received_, length);
    return {};
}

void ReceiveTotals::add_end(uint64_t value) {
    ++ends_;
    ends_sum_ = add_saturating(ends_sum_, value);
}

void ReceiveTotals::set_eof(uint64_t bytes) {
    eof_seen_ = true;
    eof_bytes_ = bytes;
}

Result<void> ReceiveTotals::check() const {
    // Held blocks count towards coverage but not towards received_, so on a resume the Eof has to
    // name only the bytes sent in this run.
    const bool covered = !size_ || covered_.prefix() >= *size_;
    if (eof_bytes_ != received_ || received_ != ends_sum_ || !covered) {
        return fail("expected " + std::to_string(eof_bytes_) + " bytes, got " +
                    std::to_string(received_));
    }
    return {};
}

}  // namespace vantoro::engine
