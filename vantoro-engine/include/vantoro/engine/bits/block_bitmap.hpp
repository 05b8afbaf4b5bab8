#pragma once
// The settled blocks of a session (sending side: acknowledged or not needed;
// receiving side: received). Any u64 block number can be marked; lanes set and
// test bits at the same time without a lock. Memory is taken only for the block
// numbers in use, in segments whose size doubles: segment k holds 1024 x 2^k
// words and covers blocks 65,536 x (2^k - 1) up to 65,536 x (2^(k+1) - 1) - 1.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vantoro::engine {

class BlockBitmap {
  public:
    static constexpr unsigned kSegments = 49;

    struct Position {
        unsigned segment;
        uint64_t word;
        unsigned bit;
    };

    BlockBitmap() = default;
    ~BlockBitmap();
    BlockBitmap(const BlockBitmap&) = delete;
    BlockBitmap& operator=(const BlockBitmap&) = delete;

    static Position position(uint64_t block);
    static unsigned segment_of(uint64_t block) { return position(block).segment; }
    static uint64_t segment_words(unsigned k) { return uint64_t{1024} << k; }

    // Frees every segment and empties every slot. Only while no lane uses the map.
    void reset();
    // Creates segment k (zero-filled) unless it exists; concurrent callers wait
    // for the one creating it.
    void ensure_segment(unsigned k);
    // Segments 0 up to the segment of block number `block_count`, before lanes start.
    void ensure_blocks(uint64_t block_count);
    bool has_segment(unsigned k) const {
        return slots_[k].load(std::memory_order_acquire) != nullptr;
    }

    // Sets the bit with one atomic read-modify-write; whether it was set before.
    bool set(uint64_t block);
    // A plain read; a block whose segment was never created reads as clear.
    bool test(uint64_t block) const;

  private:
    std::atomic<uint64_t*> slots_[kSegments] = {};
    std::mutex create_mu_;
};

}  // namespace vantoro::engine
