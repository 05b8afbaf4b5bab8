#pragma once
// Writing a tree's packed stream as it arrives, in any order, into the
// files below the part folder. Index bytes are collected in memory until
// the index is whole; then it is read (and checked), kept in its side file,
// and payload blocks that came before it are written; later payload goes
// straight into its files. Several writer threads share the work, so that
// a tree of many small files is not held to one thread's opens and writes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/send_list.hpp"
#include "vantoro/engine/treehash/treehash.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

// Payload that may wait for the index in memory; past it the item fails.
inline constexpr uint64_t MAX_PENDING_TREE_BYTES = 128ull << 20;
// Write buffers that may wait for the index as they are, instead of as a
// copy: half the sink's buffers, so the lanes always have buffers left for
// the index's own bytes.
inline constexpr size_t MAX_PENDING_TREE_BUFFERS = WRITE_BUFFER_LIMIT / 2;

struct PendingBlock {
    uint64_t offset = 0;  // packed
    WriteBytes bytes;
    bool pooled = false;  // a write buffer of the sink, handed on once written
};

// Where a writer hands a write buffer whose bytes are in their files: to
// the hash threads, or back to the free list.
using BufferHandOn = std::function<void(WriteBuffer)>;

// What the writer, the hash threads, the finish and the checkpoints of one
// tree sink share. Each lock guards one cell and is never held with another.
struct TreeCells {
    TreeCells(uint64_t size, uint64_t index_len, std::filesystem::path root,
              std::filesystem::path index_file, uint64_t pending_limit = MAX_PENDING_TREE_BYTES)
        : size(size),
          index_len(index_len),
          pending_limit(pending_limit),
          root(std::move(root)),
          index_file(std::move(index_file)),
          index_buffer(index_len) {}

    const uint64_t size;
    const uint64_t index_len;
    const uint64_t pending_limit;            // payload that may wait for the index
    const std::filesystem::path root;        // the part folder
    const std::filesystem::path index_file;  // the received index, kept

    std::mutex index_mu;
    std::vector<uint8_t> index_buffer;
    ReceivedSet index_ranges;

    bool index_claimed = false;  // one writer reads the whole index (under index_mu)
    // What became of the claimed index; writers past the bound on waiting
    // payload wait here while it is read.
    static constexpr int kIndexReading = 0;
    static constexpr int kIndexRead = 1;
    static constexpr int kIndexRefused = 2;
    std::atomic<int> index_state{kIndexReading};

    std::mutex tree_mu;
    std::shared_ptr<const SendList> tree;

    std::mutex pending_mu;
    std::vector<PendingBlock> pending;
    uint64_t pending_bytes = 0;
    size_t pending_pooled = 0;   // write buffers among `pending`
    bool pending_taken = false;  // the index is read: what waited is written, nothing added
    size_t pending_next = 0;     // the next waiting block a writer takes
    std::atomic<bool> pending_left{false};
    // Called once the index is read, before what waited for it is written:
    // wakes the other writers to share that work.
    std::function<void()> on_index;

    std::mutex written_mu;
    // What a resume record may claim: index bytes, and payload once it is in
    // its file (never payload still waiting for the index in memory).
    ReceivedSet written;
    bool closing = false;
    std::atomic<uint32_t> wake{0};
    SharedCounter written_bytes = std::make_shared<std::atomic<uint64_t>>(0);

    // The files payload went into since a resume record last took them:
    // a record claims a file's bytes only once that file was flushed.
    std::mutex dirty_mu;
    std::vector<size_t> dirty;     // indices into the tree's files, each once
    std::vector<bool> dirty_mark;  // by file index: listed in `dirty`
    // Payload is in its files (not only waiting for the index).
    std::atomic<bool> payload_written{false};
    // The index's side file is on disk: it is kept without a flush, and a
    // record is taken up again only beside it.
    std::atomic<bool> index_flushed{false};

    std::shared_ptr<const SendList> current_tree();
    // Records bytes that are in place; payload marks its files unflushed
    // first, so a record that holds the range flushes them.
    void mark_written(uint64_t start, uint64_t end);
    RangeList written_ranges();
    // The unflushed files, taken: the caller flushes them (and gives back
    // what it could not with mark_unflushed).
    std::vector<size_t> take_unflushed();
    void mark_unflushed(size_t file);
};

// Puts one block at its packed offset (writer threads only) and marks it
// written once it is in its file or the index. Payload that comes before
// the index is whole waits in memory as a copy.
Result<void> write_packed(TreeCells& cells, std::span<const uint8_t> bytes, uint64_t offset,
                          FileSlot& slot);

// As write_packed for a whole write buffer; payload that must wait for the
// index keeps a buffer at least half full as it is, without a copy. True
// when the buffer was kept: `hand_on` gets it once its bytes are written.
Result<bool> write_packed_buffer(TreeCells& cells, WriteBuffer& buffer, FileSlot& slot,
                                 const BufferHandOn& hand_on);

// Writes blocks that waited in memory for the index, one at a time, until
// none is left; other writers take some at the same time. Kept write
// buffers go to `hand_on` once written.
Result<void> write_waiting_blocks(TreeCells& cells, FileSlot& slot, const BufferHandOn& hand_on);

// At a writer's end: once an index that has wholly arrived is read (by
// another writer, waited for here), writes what waited for it alongside the
// others. Nothing when index bytes are missing or the index was refused.
Result<void> help_with_waiting_blocks(TreeCells& cells, FileSlot& slot,
                                      const BufferHandOn& hand_on);

// Writes payload bytes at payload offset `at` into the tree's files.
Result<void> write_packed_into_file(const SendList& tree, const std::filesystem::path& root,
                                    FileSlot& slot, std::span<const uint8_t> bytes, uint64_t at);

// Reads packed bytes back from memory and the files; "tree index not ready"
// for payload before the index is whole. `slot` is the calling thread's.
Result<void> read_tree_stream_at(TreeCells& cells, FileSlot& slot, uint64_t offset,
                                 std::span<uint8_t> out);

// How many writer threads a tree sink runs; each takes one end marker.
inline constexpr int TREE_WRITERS = 4;

// What the last writer thread to end holds when the tree is hashed.
struct TreeHashStage {
    std::vector<JoinHandle<void>> hashers;
    std::shared_ptr<treehash::TreeHash> cvs;
    Sender<Result<std::string>> result;
};

// Shared by the writer threads of one sink.
struct TreeWritersEnd {
    explicit TreeWritersEnd(int writers) : running(writers) {}
    std::atomic<int> running;
    std::optional<TreeHashStage> hash_stage;
};

struct TreeWriterArgs {
    std::shared_ptr<TreeCells> cells;
    std::shared_ptr<WriterShared> writer;
    Receiver<WriteMessage> in;
    Sender<WriteBuffer> hash_out;  // empty when not hashing
    Sender<WriteBuffer> free_list;
    std::shared_ptr<TreeWritersEnd> end;
};

// "vantoro-twrite": writes until its end marker; the last writer to end
// then (when hashing) joins the hash threads and sends the stream's BLAKE3
// text. A failed write is stored in the writer's failure text and ends
// every writer at its next buffer.
void tree_writer_thread(TreeWriterArgs args);

// "vantoro-thash": reads back `held` (ranges kept from an earlier attempt)
// once, then hashes every written buffer it is handed.
void tree_hash_thread(std::shared_ptr<TreeCells> cells, std::shared_ptr<WriterShared> writer,
                      std::shared_ptr<treehash::TreeHash> cvs, Receiver<WriteBuffer> in,
                      Sender<WriteBuffer> free_list, const RangeList& held);

}  // namespace vantoro::engine
