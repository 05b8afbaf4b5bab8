#pragma once
// The write path of a receiving sink. Blocks arrive from many lanes at
// arbitrary offsets; each lane's handle gathers contiguous blocks into
// buffers of at most 1 MiB and hands whole buffers to the sink's write
// threads, which write each at its offset, record what arrived and pass the
// buffer on for hashing. Emptied buffers come back through a free list,
// and a sink never makes more than 264 of them. At most 16 MiB wait for the
// writers: a deeper queue is never written while its bytes are still in the
// processor's caches, which slows the writers until the queue stays full.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/page_halves.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr size_t WRITE_BUFFER_BYTES = 1048576;
inline constexpr uint64_t WRITE_BUFFER_LIMIT = 264;
inline constexpr uint64_t WRITE_QUEUE_BYTES = 16777216;

// Bytes a buffer grows by are left as they are, not zeroed: a lane opens
// blocks straight into them (see room_at). With `large_pages`, a buffer's
// whole 1 MiB goes in half of a large page (see page_halves.hpp). Any of
// these allocators frees what any other allocated.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    explicit UnfilledAllocator(bool large_pages) noexcept : large_pages(large_pages) {}
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>& o) noexcept : large_pages(o.large_pages) {}
    T* allocate(size_t n) {
        if (large_pages && n * sizeof(T) == WRITE_BUFFER_BYTES)
            if (uint8_t* half = take_page_half(n * sizeof(T), false))
                return reinterpret_cast<T*>(half);
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) == WRITE_BUFFER_BYTES && give_back_page_half(p)) return;
        std::allocator<T>::deallocate(p, n);
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    bool large_pages = false;
};
using WriteBytes = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

struct WriteBuffer {
    WriteBytes bytes;
    uint64_t start = 0;  // file offset of the first byte
};

// A message of the write channel: a buffer, or nothing as the stop message.
using WriteMessage = std::optional<WriteBuffer>;

// What every handle of one sink shares with its write thread.
struct WriterShared {
    WriterShared(Sender<WriteMessage> write, Receiver<WriteBuffer> free_list,
                 std::filesystem::path part_path)
        : write(std::move(write)),
          free_list(std::move(free_list)),
          part_path(std::move(part_path)) {}

    Sender<WriteMessage> write;
    Receiver<WriteBuffer> free_list;
    const std::filesystem::path part_path;
    std::atomic<uint64_t> made{0};
    uint64_t limit = WRITE_BUFFER_LIMIT;
    // New buffers go in halves of large pages (set for large items).
    bool large_pages = false;
    // Bytes of a new buffer mapped at once when it is made, so the lane that
    // fills it takes no page fault per 4 KiB; 0 leaves them to the faults.
    // A sink sets it when it knows the item fills whole buffers.
    size_t prefault = 0;
    // How long a handle waits for a buffer once the limit is reached, or
    // for room in the queue.
    std::chrono::milliseconds free_wait{30000};
    // Times a handle began such a wait.
    std::atomic<uint64_t> free_waits{0};
    // Bytes that may wait for the writers; one buffer may always wait.
    uint64_t queue_limit = WRITE_QUEUE_BYTES;
    // Times a handle waited for the writers to take queued bytes.
    std::atomic<uint64_t> queue_waits{0};

    // Before `bytes` are handed to the writers: waits (free_wait at most)
    // until they fit beside what already waits, then counts them. False
    // after the wait or once a failure is stored.
    bool enter_queue(size_t bytes);
    // A writer took `bytes` off the queue.
    void leave_queue(size_t bytes);

    // Replaces the failure (the last one stored wins).
    void store_error(Error error);
    std::optional<Error> stored_error();

  private:
    std::mutex error_mu_;
    std::optional<Error> error_;
    std::mutex queue_mu_;
    std::condition_variable queue_room_;
    uint64_t queued_ = 0;
    uint64_t queue_waiters_ = 0;  // handles waiting for room
    bool failed_ = false;         // under queue_mu_: waiting handles stop
};

// The byte ranges present in a part file: everything below the prefix, and
// what arrived beyond a gap keyed by start.
class ReceivedSet {
  public:
    void insert(uint64_t start, uint64_t end);
    uint64_t prefix() const { return prefix_; }
    // Sorted, merged ranges (touching ones joined).
    RangeList range_list() const;
    bool above_empty() const { return above_.empty(); }

  private:
    uint64_t prefix_ = 0;
    std::map<uint64_t, uint64_t> above_;
};

// What a sink holds. `received` is what has arrived, as the lanes report it
// and as the write thread writes it; `on_disk` only what the write thread has
// written (and what was present at opening), which is all a resume record may
// claim: a block a lane has reported may still sit in its coalescing buffer.
struct ReceivedState {
    std::mutex mu;
    ReceivedSet received;
    ReceivedSet on_disk;
    bool closed = false;
    std::condition_variable changed;

    // Records an arrival under the lock and wakes one waiter.
    void insert(uint64_t start, uint64_t end);
    // Records bytes written to the part file (arrived and on disk).
    void insert_written(uint64_t start, uint64_t end);
    // Marks the state closed and wakes every waiter.
    void close();
    RangeList range_list();
    RangeList on_disk_list();
};

// Ranges whose copy from an older file is planned but not done yet.
struct PendingCopies {
    std::mutex mu;
    RangeList ranges;
};

// One lane's handle: a forward buffer that follows the lane's stream and a
// second one for resent blocks below it.
class QueuedBlockWriter final : public BlockWriter {
  public:
    explicit QueuedBlockWriter(std::shared_ptr<WriterShared> shared) : shared_(std::move(shared)) {}
    ~QueuedBlockWriter() override;

    Result<void> queue_block_write(uint64_t offset, std::span<const uint8_t> bytes) override;
    Result<void> flush_block_writes() override;
    // Room at the end of a buffer that `offset` continues; none when the
    // block would need a buffer of its own.
    std::span<uint8_t> room_at(uint64_t offset, size_t len) override;
    void keep_room() override { lent_ = nullptr; }
    void drop_room() override;

  private:
    Result<WriteBuffer> take_buffer();
    Error handoff_error();
    // Sends a displaced buffer that holds data, once the queue has room for
    // it; an empty one is dropped.
    Result<void> hand_off(std::optional<WriteBuffer> buffer);

    std::shared_ptr<WriterShared> shared_;
    std::optional<WriteBuffer> first_;
    std::optional<WriteBuffer> second_;
    WriteBuffer* lent_ = nullptr;  // the buffer whose end is lent as room
    size_t lent_from_ = 0;         // its size before
};

}  // namespace vantoro::engine
