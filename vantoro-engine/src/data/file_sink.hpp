#pragma once
// The receiving side of a single file. `receive_file` prepares the part file
// beside the destination (reopening what an earlier attempt left when its
// resume record allows it), plans the copy of unchanged pieces from an older
// version, and starts the pipeline: four write threads fed by the lanes' block
// writers, four hash threads building the file's BLAKE3 tree as it is
// written, and up to eight workers that hash resumed content and copy reused
// runs. The finish thread then checks the file and `commit` renames it into
// place.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data/finish_thread.hpp"
#include "data/rehash.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

inline constexpr int SINK_HASH_THREADS = 4;
inline constexpr int FILE_WRITERS = 4;

class CheckpointSaver;

class FileSink final : public ItemSink {
  public:
    ~FileSink() override;

    Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    BlockWriter* own_writer() override { return own_writer_.get(); }
    std::unique_ptr<BlockWriter> lane_writer() override;
    uint64_t written_bytes() const override { return written_->load(); }
    SharedCounter written_bytes_counter() const override { return written_; }
    RangeList have() const override { return have_; }
    void mark_received(uint64_t start, uint64_t end) override;
    uint64_t received_bytes() const override;
    uint64_t received_prefix() const override;
    void checkpoint(uint64_t now_ns) override;
    void stop_checkpoints() override;
    std::optional<uint64_t> hashed_bytes() const override;
    Result<void> begin_finish(bool verify, bool fsync) override;
    std::optional<FinishResult> finish() override;
    Result<void> commit(std::optional<uint32_t> mode) override;
    std::string describe() const override;

    const std::filesystem::path& part_path() const { return part_path_; }
    // At most `n` write buffers instead of the usual 264; only before the
    // first lane writer is made (benchmarks compare queue depths with it).
    void limit_write_buffers(uint64_t n) { writer_->limit = n; }
    // At most `bytes` wait for the writers instead of the usual 16 MiB; only
    // before the first lane writer is made.
    void limit_write_queue(uint64_t bytes) { writer_->queue_limit = bytes; }

  private:
    friend Result<std::unique_ptr<FileSink>> receive_file(const std::filesystem::path&,
                                                          std::optional<uint64_t>, bool,
                                                          std::optional<int64_t>, bool);
    FileSink() = default;
    Result<void> start_saver();
    // One end marker for each writer, after everything queued.
    void end_writers();
    void stop_saver();

    std::optional<uint64_t> size_;
    std::optional<int64_t> mtime_;
    std::filesystem::path destination_;
    std::filesystem::path part_path_;
    std::filesystem::path resume_path_;
    RangeList have_;
    std::unique_ptr<BlockWriter> own_writer_;  // null once the finish began
    std::shared_ptr<WriterShared> writer_;
    std::shared_ptr<platform::File> part_;
    SharedCounter written_;
    std::shared_ptr<ReceivedState> received_;
    std::shared_ptr<PendingCopies> pending_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<JoinHandle<void>> write_thread_;  // the first writer, which waits for the others
    std::optional<Receiver<Result<std::string>>> hash_result_;
    FinishThread finish_thread_;
    SharedCounter hashed_;
    // The file's tree while it is hashed: its blocks' hashes go in the
    // resume record.
    std::shared_ptr<treehash::TreeHash> tree_;
    std::shared_ptr<CheckpointSaver> saver_;
    std::optional<JoinHandle<void>> saver_thread_;
    std::atomic<bool> checkpoints_{false};
    bool committed_ = false;
    bool opened_ = false;  // every thread started: the drop may keep or remove files
};

// Opens the sink of one offered file. `resume`: the offer asks to continue
// and the session allows it; `verify`: the file is hashed while it is
// written.
Result<std::unique_ptr<FileSink>> receive_file(const std::filesystem::path& destination,
                                               std::optional<uint64_t> size, bool verify,
                                               std::optional<int64_t> mtime, bool resume);

// Renames a finished file over its destination; "rename source has no name" /
// "rename destination has no name" when a path has no file name.
Result<void> rename_into_place(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

}  // namespace vantoro::engine
