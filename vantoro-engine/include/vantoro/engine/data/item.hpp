#pragma once
// What a transfer session reads and writes through. A session never touches
// files: it reads what it sends through an ItemSource, writes what it
// receives through an ItemSink, and every lane works through a small handle
// of its own (a PositionedReader when sending, a BlockWriter when receiving).
//
// Calling order on the sending side: start(block) once; size, name; one
// lane_reader per lane; synthetic, mode, mtime, is_tree, index_len for the
// offer; skip_ranges with the receiver's have list (and again as it grows);
// lanes poll next_chunk and take blocks with chunk_bytes_at or copy them with
// read_chunk_at, resends with read_file_at; finish once every chunk is taken; drop.
//
// On the receiving side: the handler opens a sink per offer; describe, have
// for the answer; a lane_writer per lane; blocks through queue_block_write;
// mark_received and checkpoint while receiving; flush and drop the lane
// writers, begin_finish, poll finish, then commit or stop_checkpoints; drop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// A u64 one side adds to and others read without a lock.
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;

// A chunk handed to one lane: whole blocks from `first_block`.
struct ChunkSpan {
    uint64_t first_block = 0;
    uint64_t block_count = 0;
};

// What next_chunk answers when it does not fail.
struct NextChunk {
    enum class Kind { Chunk, NoneReady, Exhausted };
    Kind kind = Kind::NoneReady;
    ChunkSpan chunk;

    static NextChunk none_ready() { return {Kind::NoneReady, {}}; }
    static NextChunk exhausted() { return {Kind::Exhausted, {}}; }
};

// One lane's reader of a source.
class PositionedReader {
  public:
    virtual ~PositionedReader() = default;
    // Gives the chunk in hand back and takes the next one; never waits.
    virtual Result<NextChunk> next_chunk() = 0;
    // Copies bytes that lie inside the chunk in hand.
    virtual Result<void> read_chunk_at(uint64_t offset, std::span<uint8_t> out) = 0;
    // The bytes of the chunk in hand where they lie, valid until next_chunk,
    // so a lane can seal them from there instead of copying them first;
    // nothing when the reader does not lend them (read_chunk_at then copies
    // them and says what is wrong).
    virtual std::optional<std::span<const uint8_t>> chunk_bytes_at(uint64_t /*offset*/,
                                                                   size_t /*len*/) {
        return std::nullopt;
    }
    // Reads bytes straight from the item (a block sent again after a loss).
    virtual Result<void> read_file_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

class ItemSource {
  public:
    virtual ~ItemSource() = default;
    virtual std::optional<uint64_t> size() const = 0;
    virtual std::string name() const = 0;
    virtual bool synthetic() const { return false; }
    virtual Result<void> start(uint64_t block) = 0;
    // The ranges the receiver holds; an empty list changes nothing.
    virtual void skip_ranges(const RangeList& ranges) = 0;
    // Copies bytes from the source's own chunk stream in order: false when
    // their chunk is not ready yet.
    virtual Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
    virtual Result<std::unique_ptr<PositionedReader>> lane_reader() = 0;
    virtual uint64_t produced_blocks() const { return 0; }
    // Stops reading and gives the item's BLAKE3 as 64 lower-case hex digits
    // (absent when hashing was off).
    virtual Result<std::optional<std::string>> finish() = 0;
    virtual std::optional<uint32_t> mode() const = 0;
    virtual std::optional<int64_t> mtime() const = 0;
    virtual uint64_t index_len() const { return 0; }
    virtual bool is_tree() const { return false; }
};

// One lane's writer into a sink. Dropping it flushes it (a failure then is
// ignored).
class BlockWriter {
  public:
    virtual ~BlockWriter() = default;
    virtual Result<void> queue_block_write(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    virtual Result<void> flush_block_writes() = 0;
    // Room for `len` bytes at `offset` in the buffer they will be written
    // from, for a lane to open a block straight into; empty when the writer
    // lends none there (the lane then queues a copy). The room's bytes count
    // once keep_room is called; drop_room gives the room back. Either comes
    // before any other call.
    virtual std::span<uint8_t> room_at(uint64_t /*offset*/, size_t /*len*/) { return {}; }
    virtual void keep_room() {}
    virtual void drop_room() {}
};

// The result a sink's finish thread leaves: the BLAKE3 text (absent when the
// item was not verified) or an error.
using FinishResult = Result<std::optional<std::string>>;

class ItemSink {
  public:
    virtual ~ItemSink() = default;
    virtual Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    // The writer write_at goes through, for its room_at; null when there is
    // none to lend room.
    virtual BlockWriter* own_writer() { return nullptr; }
    virtual std::unique_ptr<BlockWriter> lane_writer() = 0;
    virtual uint64_t written_bytes() const = 0;
    virtual SharedCounter written_bytes_counter() const = 0;
    // What was present when the sink was opened.
    virtual RangeList have() const = 0;
    virtual void mark_received(uint64_t /*start*/, uint64_t /*end*/) {}
    virtual uint64_t received_bytes() const = 0;
    virtual uint64_t received_prefix() const { return 0; }
    // `now`: monotonic nanoseconds. Saves the resume record when one is due;
    // failures are not reported.
    virtual void checkpoint(uint64_t now_ns) = 0;
    virtual void stop_checkpoints() = 0;
    virtual std::optional<uint64_t> hashed_bytes() const { return std::nullopt; }
    virtual Result<void> begin_finish(bool verify, bool fsync) = 0;
    // Never waits: nothing while the finish runs, then its result once.
    virtual std::optional<FinishResult> finish() = 0;
    virtual Result<void> commit(std::optional<uint32_t> mode) = 0;
    virtual std::string describe() const = 0;
    // How far the sender may run ahead for now: the send limit stays at or
    // below it. No bound (all ones) unless the sink cannot place what comes
    // yet and must hold it in memory.
    virtual uint64_t send_ceiling() const { return ~uint64_t{0}; }
};

// An offered item as the handler sees it.
struct ItemOffer {
    std::string name;  // passed on, never used to place the item
    std::optional<uint64_t> size;
    std::optional<int64_t> mtime;
    bool resume = false;
    bool tree = false;
    uint64_t index_len = 0;
};

// Opens a sink for every item the other end offers.
class ItemHandler {
  public:
    virtual ~ItemHandler() = default;
    // Opens the sink and gives up the handler's record: later calls fail.
    virtual Result<std::unique_ptr<ItemSink>> open_sink_once(const ItemOffer& offer) = 0;
    // Opens the sink and keeps the handler for the next item.
    virtual Result<std::unique_ptr<ItemSink>> open_sink(const ItemOffer& offer) = 0;
};

}  // namespace vantoro::engine
