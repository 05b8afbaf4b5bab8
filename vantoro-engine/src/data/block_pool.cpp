/*
 * Lends out equal-sized block buffers and keeps the memory of all pools together near
 * BLOCK_BUFFER_LIMIT. A taker gets a recycled buffer if one is waiting, otherwise a new one if the
 * limit allows, otherwise it waits. A buffer taken goes back through the pool's sender with
 * recycle_block_buffer or is given up with release_block_buffer. `count` holds the pool's share of
 * the global byte count, which the pool's destructor subtracts.
 */
#include "vantoro/engine/data/block_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/prefault.hpp"
#include "vantoro/engine/data/page_halves.hpp"

namespace vantoro::engine {

namespace {
std::atomic<uint64_t> g_pooled_bytes{0};
}

BlockBuffer::BlockBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    // calloc leaves fresh pages untouched until they are written.
    data_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data_) {
        std::fputs("out of memory for a block buffer\n", stderr);
        std::abort();
    }
}

BlockBuffer BlockBuffer::in_large_page(size_t size) {
    if (size == 0) return BlockBuffer();
    uint8_t* half = take_page_half(size);
    // With no half page to be had, an ordinary buffer takes its place; `page_half_` stays false
    // there, so it is freed with std::free.
    if (!half) return BlockBuffer(size);
    BlockBuffer b;
    b.data_ = half;
    b.size_ = size;
    b.page_half_ = true;
    return b;
}

namespace {
void free_buffer(uint8_t* data, bool page_half) {
    if (page_half)
        give_back_page_half(data);
    else
        std::free(data);
}
}  // namespace

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& o) noexcept {
    if (this != &o) {
        free_buffer(data_, page_half_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        mapped_ = std::exchange(o.mapped_, 0);
        page_half_ = std::exchange(o.page_half_, false);
    }
    return *this;
}

void BlockBuffer::prefault(size_t n) {
    n = std::min(n, size_);
    // `mapped_` marks how far the buffer has been prefaulted: after 100 bytes, a call for 300
    // touches only the 200 behind them.
    if (n <= mapped_) return;
    (void)platform::prefault_for_writing(data_ + mapped_, n - mapped_);
    mapped_ = n;
}

BlockBuffer::~BlockBuffer() {
    free_buffer(data_, page_half_);
}

uint64_t pooled_bytes() {
    return g_pooled_bytes.load();
}

BlockPool::~BlockPool() {
    g_pooled_bytes.fetch_sub(buffer_size * count.load());
}

std::pair<std::shared_ptr<BlockPool>, Sender<BlockBuffer>> new_block_pool(uint64_t buffer_size,
                                                                          bool large_pages) {
    auto [tx, rx] = unbounded_channel<BlockBuffer>();
    auto pool = std::make_shared<BlockPool>(std::move(rx), buffer_size);
    pool->large_pages = large_pages;
    return {std::move(pool), std::move(tx)};
}

std::optional<BlockBuffer> take_block_buffer(BlockPool& pool) {
    const uint64_t size = pool.buffer_size;
    auto fresh = [&] {
        return pool.large_pages ? BlockBuffer::in_large_page(size) : BlockBuffer(size);
    };
    for (;;) {
        BlockBuffer buf;
        if (pool.recycle.try_recv(buf) == RecvStatus::Ok) return buf;
        if (pool.closed.load()) return std::nullopt;
        // fetch_add gives the old count, so a pool's first two buffers are granted even above the
        // limit, and no pool is left without any.
        if (pool.count.fetch_add(1) < 2) {
            g_pooled_bytes.fetch_add(size);
            return fresh();
        }
        uint64_t seen = g_pooled_bytes.load();
        while (seen + size <= BLOCK_BUFFER_LIMIT) {
            // Reserves the bytes before allocating. If another thread changed the total, `seen` is
            // reloaded and the limit is checked again.
            if (g_pooled_bytes.compare_exchange_weak(seen, seen + size)) return fresh();
        }
        pool.count.fetch_sub(1);
        pool.waits.fetch_add(1);
        // The wait is short because room under the limit, or the closing of the pool, does not
        // wake this channel; both are looked at again on the next round.
        switch (pool.recycle.recv_timeout(buf, std::chrono::milliseconds(20))) {
            case RecvStatus::Ok:
                return buf;
            case RecvStatus::Disconnected:
                return std::nullopt;
            default:
                break;
        }
    }
}

void recycle_block_buffer(Sender<BlockBuffer>& recycle, BlockBuffer buffer) {
    recycle.send(std::move(buffer));
}

void release_block_buffer(BlockPool& pool, BlockBuffer buffer) {
    // Frees the memory before the counts drop, so the total does not fall while the memory is
    // still held.
    buffer = BlockBuffer();
    pool.count.fetch_sub(1);
    g_pooled_bytes.fetch_sub(pool.buffer_size);
}

void close_block_pool(BlockPool& pool) {
    pool.closed.store(true);
}

}  // namespace vantoro::engine
