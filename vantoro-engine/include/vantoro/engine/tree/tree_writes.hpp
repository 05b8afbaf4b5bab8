#pragma once
// Writing a tree's packed stream as it arrives, in any order, into the
// files below the part folder. Index bytes are collected in memory until
// the index is whole; then it is read (and checked), kept in its side file,
// and payload blocks that came before it are written; later payload goes
// straight into its files. One writer thread does all of it.

#include <atomic>
#include <cstdint>
#include <filesystem>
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

struct PendingBlock {
    uint64_t offset = 0;  // packed
    std::vector<uint8_t> bytes;
};

// What the writer, the hash threads, the finish and the checkpoints of one
// tree sink share. Each lock guards one cell and is never held with another.
struct TreeCells {
    TreeCells(uint64_t size, uint64_t index_len, std::filesystem::path root,
              std::filesystem::path index_file)
        : size(size),
          index_len(index_len),
          root(std::move(root)),
          index_file(std::move(index_file)),
          index_buffer(index_len) {}

    const uint64_t size;
    const uint64_t index_len;
    const std::filesystem::path root;        // the part folder
    const std::filesystem::path index_file;  // the received index, kept

    std::mutex index_mu;
    std::vector<uint8_t> index_buffer;
    ReceivedSet index_ranges;

    std::mutex tree_mu;
    std::shared_ptr<const SendList> tree;

    std::mutex pending_mu;
    std::vector<PendingBlock> pending;
    uint64_t pending_bytes = 0;

    std::mutex written_mu;
    // What a resume record may claim: index bytes, and payload once it is in
    // its file (never payload still waiting for the index in memory).
    ReceivedSet written;
    bool closing = false;
    std::atomic<uint32_t> wake{0};
    SharedCounter written_bytes = std::make_shared<std::atomic<uint64_t>>(0);

    std::shared_ptr<const SendList> current_tree();
    void mark_written(uint64_t start, uint64_t end);
    RangeList written_ranges();
};

// Puts one block at its packed offset (writer thread only) and marks it
// written once it is in its file or the index.
Result<void> write_packed(TreeCells& cells, std::span<const uint8_t> bytes, uint64_t offset,
                          FileSlot& slot);

// Writes payload bytes at payload offset `at` into the tree's files.
Result<void> write_packed_into_file(const SendList& tree, const std::filesystem::path& root,
                                    FileSlot& slot, std::span<const uint8_t> bytes, uint64_t at);

// Reads packed bytes back from memory and the files; "tree index not ready"
// for payload before the index is whole. `slot` is the calling thread's.
Result<void> read_tree_stream_at(TreeCells& cells, FileSlot& slot, uint64_t offset,
                                 std::span<uint8_t> out);

// What the writer thread holds when the tree is hashed.
struct TreeHashStage {
    std::vector<JoinHandle<void>> hashers;
    std::shared_ptr<treehash::TreeHash> cvs;
    Sender<Result<std::string>> result;
};

struct TreeWriterArgs {
    std::shared_ptr<TreeCells> cells;
    std::shared_ptr<WriterShared> writer;
    Receiver<WriteMessage> in;
    Sender<WriteBuffer> hash_out;  // empty when not hashing
    Sender<WriteBuffer> free_list;
    std::optional<TreeHashStage> hash_stage;
};

// "vantoro-twrite": writes until the end marker, then (when hashing) joins
// the hash threads and sends the stream's BLAKE3 text. A failed write is
// stored in the writer's failure text and ends the thread at once.
void tree_writer_thread(TreeWriterArgs args);

// "vantoro-thash": reads back `held` (ranges kept from an earlier attempt)
// once, then hashes every written buffer it is handed.
void tree_hash_thread(std::shared_ptr<TreeCells> cells, std::shared_ptr<WriterShared> writer,
                      std::shared_ptr<treehash::TreeHash> cvs, Receiver<WriteBuffer> in,
                      Sender<WriteBuffer> free_list, RangeList held);

}  // namespace vantoro::engine
