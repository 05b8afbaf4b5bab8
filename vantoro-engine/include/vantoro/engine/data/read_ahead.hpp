#pragma once
// Reading an item ahead of the network. Four reader threads read it in
// chunks of 736 blocks into pooled buffers, each through a reader of its
// own; a merge thread puts the chunks back in order, hashes the whole item
// with BLAKE3 when asked, and hands the chunks to whoever takes them first:
// a lane through its lane reader, or the stream sender through read_at.
// Chunks the receiver already holds are left out.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vantoro/engine/data/block_pool.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

inline constexpr uint64_t CHUNK_BLOCKS = 736;

// Reads item bytes at an offset; one per thread, never shared.
class ChunkReader {
  public:
    virtual ~ChunkReader() = default;
    // Fills `out` completely or fails.
    virtual Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

using ChunkReaderFactory = std::function<std::unique_ptr<ChunkReader>()>;

// What a read-ahead is called in its threads and its errors.
struct ReadAheadNames {
    const char* read_thread;     // "vantoro-read"
    const char* merge_thread;    // "vantoro-merge"
    const char* not_started;     // "file source not started"
    const char* ended_early;     // "file ended early (...)"
    const char* read_failed_at;  // "read failed at byte " (the offset follows)
    const char* outside_note;    // appended to "byte {} is outside the chunk in hand"
    const char* thread_failed;   // "reader thread failed": the merge thread ended abnormally
};

// What a lane receives: the chunk's bytes are the first `length` of `buffer`.
struct Chunk {
    BlockBuffer buffer;
    uint64_t offset = 0;
    uint64_t length = 0;
};

using Digest = std::array<uint8_t, 32>;

class ReadAhead {
  public:
    struct SkipList {
        std::mutex mu;
        std::optional<RangeList> ranges;
    };

    ReadAhead(const ReadAheadNames& names, uint64_t size, ChunkReaderFactory readers, bool hash);
    ~ReadAhead();

    // `read_covered`: chunks the receiver holds are read (and hashed) all the
    // same, only not handed on.
    Result<void> start(uint64_t block, bool read_covered);
    bool started() const { return static_cast<bool>(chunks_); }
    void skip_ranges(const RangeList& ranges);
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out);
    Result<std::unique_ptr<PositionedReader>> lane_reader();
    // Takes and recycles whatever is still handed on until the merge thread
    // has merged the last chunk, then joins it. The digest is there only when
    // hashing was on and every chunk of the item went into it.
    Result<std::optional<Digest>> finish();
    // A covered chunk was left unread, so no digest can come.
    bool hash_dropped() const { return hash_dropped_->load(); }

  private:
    const ReadAheadNames& names_;
    uint64_t size_;
    ChunkReaderFactory readers_;
    bool hash_;
    std::shared_ptr<SkipList> skip_ = std::make_shared<SkipList>();
    std::shared_ptr<std::atomic<bool>> hash_dropped_ = std::make_shared<std::atomic<bool>>(false);
    uint64_t block_ = 0;
    std::shared_ptr<BlockPool> pool_;
    Receiver<Result<Chunk>> chunks_;
    Sender<BlockBuffer> recycle_;
    std::optional<JoinHandle<std::optional<Digest>>> merge_;
    std::optional<Chunk> in_hand_;
};

}  // namespace vantoro::engine
