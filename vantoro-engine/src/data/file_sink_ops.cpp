// The operations of a file sink and its drop.

#include <unistd.h>

#include <cerrno>

#include "data/file_sink.hpp"
#include "sink_threads.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/resume.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

// The saver's lambda copies the paths and shared pointers and never captures the sink itself, so a
// save still running while the sink is dropped keeps what it uses alive. A failed save is ignored
// and does not fail the copy.
Result<void> FileSink::start_saver() {
    saver_ = std::make_shared<CheckpointSaver>([resume_path = resume_path_, size = size_,
                                                mtime = mtime_, received = received_,
                                                pending = pending_, part = part_, tree = tree_] {
        (void)save_resume_state(resume_path, size, mtime, *received, *pending, *part, tree.get());
    });
    saver_thread_ = VT_TRY(spawn_named("vantoro-save", [saver = saver_] { saver->run(); }));
    return {};
}

// A writer ends at the first marker it takes, so there must be one for each: with fewer, a writer
// would keep waiting and the write thread's join would hang.
void FileSink::end_writers() {
    for (int i = 0; i < FILE_WRITERS; ++i) (void)writer_->write.send(std::nullopt);
}

// Quit comes before the join, which would otherwise wait on a saver still running. Clearing the
// handle lets a commit whose rename failed be followed by the destructor's own call.
void FileSink::stop_saver() {
    if (saver_) saver_->quit();
    if (saver_thread_) (void)saver_thread_->join("save thread failed");
    saver_thread_.reset();
}

Result<void> FileSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    if (!own_writer_) return fail(path_text(part_path_) + ": written after the finish began");
    return own_writer_->queue_block_write(offset, bytes);
}

// Lanes share the queue but not the sink's own writer, and begin_finish flushes only the latter.
std::unique_ptr<BlockWriter> FileSink::lane_writer() {
    return std::make_unique<QueuedBlockWriter>(writer_);
}

void FileSink::mark_received(uint64_t start, uint64_t end) {
    received_->insert(start, end);
}

// Includes ranges kept from an earlier part file and planned copies not yet made, as receive_file
// enters both when it opens the sink.
uint64_t FileSink::received_bytes() const {
    return ranges_total(received_->range_list());
}

uint64_t FileSink::received_prefix() const {
    std::lock_guard lk(received_->mu);
    return received_->received.prefix();
}

void FileSink::checkpoint(uint64_t now_ns) {
    // A lane may ask for checkpoints while the session turns them off.
    if (!checkpoints_.load()) return;
    // The count starts at the total of kept and planned ranges, so a resumed copy passes true here
    // before any new byte is written.
    if (saver_) saver_->checkpoint(now_ns, written_->load() != 0);
}

// The destructor reads this flag too: an uncommitted sink dropped after this call deletes its part
// file instead of keeping it for a resume. The saver is not joined here.
void FileSink::stop_checkpoints() {
    checkpoints_ = false;
    if (saver_) saver_->quit();
}

// Nothing means the sink was opened without verify; zero means hashing has yet to count its first
// buffer.
std::optional<uint64_t> FileSink::hashed_bytes() const {
    if (!hashed_) return std::nullopt;
    return hashed_->load();
}

Result<void> FileSink::begin_finish(bool verify, bool fsync) {
    // This flush may queue the last buffers, so it must come before the end markers, or the
    // writers could end without writing them.
    if (auto own = std::move(own_writer_)) VT_TRY(own->flush_block_writes());
    end_writers();
    FinishArgs args;
    args.hash_result = std::exchange(hash_result_, std::nullopt);
    args.part_path = part_path_;
    args.received = received_;
    args.writer = writer_;
    args.part = part_;
    // A moved-from optional still tests as set. Exchanging it for nullopt makes the destructor
    // skip its own markers and join, which now belong to the finish thread.
    args.write_thread = std::exchange(write_thread_, std::nullopt);
    args.fsync = fsync;
    args.verify = verify;
    auto held = std::make_shared<FinishArgs>(std::move(args));
    return finish_thread_.start("vantoro-finish",
                                [held] { return data_finish_thread(std::move(*held)); });
}

std::optional<FinishResult> FileSink::finish() {
    return finish_thread_.poll();
}

Result<void> rename_into_place(const fs::path& source, const fs::path& destination) {
    if (!last_normal_component(source)) return fail("rename source has no name");
    if (!last_normal_component(destination)) return fail("rename destination has no name");
    // POSIX rename replaces an existing destination in one step, but fails when the two paths are
    // on different file systems.
    if (::rename(source.c_str(), destination.c_str()) != 0) return fail_os(errno);
    return {};
}

Result<void> FileSink::commit(std::optional<uint32_t> /*mode*/) {
    if (committed_) return {};
    // A save still running must not bring the record back after it is gone.
    stop_saver();
    // The resume record is removed only after this succeeds. On failure committed_ stays false, so
    // commit can be called again or the destructor decides what to keep.
    auto renamed = rename_into_place(part_path_, destination_);
    if (!renamed)
        return fail(std::move(renamed).error().context("cannot rename " + path_text(part_path_) +
                                                       " to " + path_text(destination_)));
    ::unlink(resume_path_.c_str());
    remove_seed_file(part_path_);
    committed_ = true;
    return {};
}

std::string FileSink::describe() const {
    return path_text(destination_);
}

FileSink::~FileSink() {
    if (!opened_) {
        // A sink whose opening failed: its threads are let go and end by
        // themselves; its files stay as they are.
        if (stop_) stop_->store(true);
        if (saver_) saver_->quit();
        return;
    }
    received_->close();
    if (committed_) return;
    stop_->store(true);
    // Blocks already handed to the sink are still written, so the record saved below can count
    // them.
    if (auto own = std::move(own_writer_)) (void)own->flush_block_writes();
    // Empty once begin_finish has handed the thread over.
    if (write_thread_) {
        end_writers();
        (void)write_thread_->join("write thread failed");
        write_thread_.reset();
    }
    // The periodic saver must have ended before the last save, or two saves could write the same
    // record at once.
    stop_saver();
    if (checkpoints_.load()) {
        auto saved = save_resume_state(resume_path_, size_, mtime_, *received_, *pending_, *part_,
                                       tree_.get());
        if (saved && written_->load() != 0) return;  // kept for a later resume
    }
    ::unlink(part_path_.c_str());
    ::unlink(resume_path_.c_str());
    remove_seed_file(part_path_);
}

}  // namespace vantoro::engine
