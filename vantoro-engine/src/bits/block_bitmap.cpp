/*
 * Keeps one bit per block in segments that double in size and are allocated when first needed, so
 * growth never moves words other threads may be using. A block number is split into segment, word
 * and bit; setting creates a missing segment under a lock, while testing reads a missing one as
 * clear.
 */
#include "vantoro/engine/bits/block_bitmap.hpp"

#include <bit>
#include <cstdlib>

namespace vantoro::engine {

BlockBitmap::~BlockBitmap() {
    reset();
}

BlockBitmap::Position BlockBitmap::position(uint64_t block) {
    // Segment k starts at block 65536 * (2^k - 1), so the top bit of the group number plus 1 names
    // the segment. Block 200000 gives group 4, k = 2, word 3125 + 1024 - 4096 = 53 and bit 0.
    uint64_t group = (block >> 16) + 1;  // never 0: block >> 16 is below 2^48
    unsigned k = 63u - static_cast<unsigned>(std::countl_zero(group));
    uint64_t word = (block >> 6) + 1024 - (uint64_t{1024} << k);
    return {k, word, static_cast<unsigned>(block & 63)};
}

void BlockBitmap::reset() {
    // No other thread may be in set or test now, as both go on using the pointer they loaded.
    for (auto& s : slots_) std::free(s.exchange(nullptr, std::memory_order_acq_rel));
}

void BlockBitmap::ensure_segment(unsigned k) {
    if (slots_[k].load(std::memory_order_acquire) != nullptr) return;
    std::lock_guard lk(create_mu_);
    if (slots_[k].load(std::memory_order_acquire) != nullptr) return;
    void* words = std::calloc(segment_words(k), sizeof(uint64_t));
    if (words == nullptr) std::abort();  // out of memory stops the process
    slots_[k].store(static_cast<uint64_t*>(words), std::memory_order_release);
}

void BlockBitmap::ensure_blocks(uint64_t block_count) {
    unsigned last = segment_of(block_count);
    for (unsigned k = 0; k <= last; ++k) ensure_segment(k);
}

bool BlockBitmap::set(uint64_t block) {
    Position p = position(block);
    ensure_segment(p.segment);
    uint64_t* words = slots_[p.segment].load(std::memory_order_acquire);
    uint64_t mask = uint64_t{1} << p.bit;
    // Of several threads setting the same clear bit, exactly one gets false back.
    uint64_t old =
        std::atomic_ref<uint64_t>(words[p.word]).fetch_or(mask, std::memory_order_seq_cst);
    return (old & mask) != 0;
}

bool BlockBitmap::test(uint64_t block) const {
    Position p = position(block);
    const uint64_t* words = slots_[p.segment].load(std::memory_order_acquire);
    if (words == nullptr) return false;
    uint64_t w = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(words[p.word]))
                     .load(std::memory_order_relaxed);
    return (w >> p.bit) & 1;
}

}  // namespace vantoro::engine
