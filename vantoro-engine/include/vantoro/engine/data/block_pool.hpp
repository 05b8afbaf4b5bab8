#pragma once
// Read-ahead buffers of sending sources. Every pool in the process shares one
// budget of 256 MiB; each pool may always have two buffers beyond it, so no
// source stalls when others hold the whole budget.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vantoro/util/channel.hpp"

namespace vantoro::engine {

inline constexpr uint64_t BLOCK_BUFFER_LIMIT = 268435456;

// A zero-filled byte buffer of fixed length, or an empty one that owns no
// memory. Moves between holders by value.
class BlockBuffer {
  public:
    BlockBuffer() = default;
    explicit BlockBuffer(size_t size);
    // In half of a large page (two buffers share one) where the size allows
    // and the system gives one, else as above.
    static BlockBuffer in_large_page(size_t size);
    BlockBuffer(BlockBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          mapped_(std::exchange(o.mapped_, 0)),
          page_half_(std::exchange(o.page_half_, false)) {}
    BlockBuffer& operator=(BlockBuffer&& o) noexcept;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    ~BlockBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Before the first `n` bytes are filled: maps them at once the first
    // time, instead of a page fault for every 4 KiB the fill touches.
    void prefault(size_t n);

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes from the start already mapped
    bool page_half_ = false;
};

// The bytes every pool in the process holds, buffer size x count.
uint64_t pooled_bytes();

struct BlockPool {
    BlockPool(Receiver<BlockBuffer> recycle, uint64_t buffer_size)
        : recycle(std::move(recycle)), buffer_size(buffer_size) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    // Gives the pool's share of the budget back in one step.
    ~BlockPool();

    Receiver<BlockBuffer> recycle;
    const uint64_t buffer_size;
    std::atomic<uint64_t> count{0};  // buffers made and still counted
    std::atomic<bool> closed{false};
    bool large_pages = false;        // new buffers go in halves of large pages
    std::atomic<uint64_t> waits{0};  // times a take began waiting for a recycled buffer
};

// A pool and the first sending end of its recycle channel. With
// `large_pages`, buffers of up to 1 MiB are made two to a large page: for
// pools that rotate through many buffers, whose every touch would otherwise
// walk the page tables.
std::pair<std::shared_ptr<BlockPool>, Sender<BlockBuffer>> new_block_pool(uint64_t buffer_size,
                                                                          bool large_pages = false);

// A recycled buffer (as its last holder left it), else a new one within the
// budget, else waits for one in 20 ms steps. Nothing once the pool is closed
// and none is waiting, or nobody can give one back any more: the caller stops.
std::optional<BlockBuffer> take_block_buffer(BlockPool& pool);

// Back to the pool for reuse; freed when the pool is gone.
void recycle_block_buffer(Sender<BlockBuffer>& recycle, BlockBuffer buffer);

// Frees the buffer and gives its share of the budget back.
void release_block_buffer(BlockPool& pool, BlockBuffer buffer);

// No new buffers and no waiting from now on.
void close_block_pool(BlockPool& pool);

}  // namespace vantoro::engine
