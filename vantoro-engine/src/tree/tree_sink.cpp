#include "vantoro/engine/tree/tree_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "data/checkpoint_saver.hpp"
#include "data/finish_thread.hpp"
#include "data/private_folder.hpp"
#include "platform/flush.hpp"
#include "platform/rename.hpp"
#include "tree/tree_writes.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/tree/move_into_place.hpp"
#include "vantoro/engine/tree/tree_index.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kHashThreads = 4;

std::string resume_path_of(const fs::path& part) {
    return part.native() + ".resume";
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);  // a link is removed itself, never followed
    ::unlink(p.c_str());
}

// How long one record may spend flushing files; what is left waits for the
// next one, so a record of many small files still comes in time.
constexpr uint64_t kFlushBudgetNs = 1'000'000'000;

// Flushes the files payload went into since the last record, then the
// folders that hold them (a new file's name is in its folder), and no
// other data on the disk. The part folder's own name is flushed with the
// record, which lies beside it. A file not flushed, because its flush failed or
// the time ran out or `stop` says so, stays unflushed for the next record;
// its packed range is left out of `ranges`.
Result<void> flush_written_files(TreeCells& c, RangeList& ranges,
                                 const std::function<bool()>& stop) {
    std::vector<size_t> files = c.take_unflushed();
    if (files.empty()) return {};
    auto tree = c.current_tree();
    if (!tree) return fail("tree index not ready");
    // Files written after `ranges` was taken wait for the next record: a
    // record comes sooner when it flushes only what it claims.
    std::erase_if(files, [&](size_t i) {
        const SendFile& f = tree->files[i];
        const uint64_t start = c.index_len + f.offset;
        auto it = std::partition_point(ranges.begin(), ranges.end(),
                                       [&](const ByteRange& r) { return r.end <= start; });
        if (it != ranges.end() && it->start < start + f.size) return false;
        c.mark_unflushed(i);
        return true;
    });
    if (files.empty()) return {};
    const uint64_t deadline = mono_now_ns() + kFlushBudgetNs;
    std::vector<size_t> left;
    std::set<fs::path> folders{fs::path()};
    bool in_time = true;
    for (size_t i : files) {
        const SendFile& f = tree->files[i];
        bool flushed = false;
        in_time = in_time && !(stop && stop()) && mono_now_ns() < deadline;
        if (in_time) {
            auto file = platform::open_below(c.root, f.path, platform::BelowOpen::Read);
            flushed = file && file->sync_data();
        }
        if (!flushed) {
            left.push_back(i);
            continue;
        }
        for (fs::path p = f.path.parent_path(); !p.empty(); p = p.parent_path())
            if (!folders.insert(p).second) break;
    }
    Result<void> done;
    for (const fs::path& folder : folders) {
        if (auto r = platform::sync_folder_no_follow(folder.empty() ? c.root : c.root / folder);
            !r && done)
            done = std::move(r);
    }
    if (!done) {
        for (size_t i : files) c.mark_unflushed(i);
        return done;
    }
    for (size_t i : left) {
        c.mark_unflushed(i);
        const SendFile& f = tree->files[i];
        ranges = remove_range(ranges, c.index_len + f.offset, c.index_len + f.offset + f.size);
    }
    return {};
}

// The index's side file and its name in the part folder, once.
Result<void> flush_index_file(TreeCells& c) {
    if (c.index_flushed.load() || !c.current_tree()) return {};
    VT_TRY(platform::sync_file_data_no_follow(c.index_file));
    VT_TRY(platform::sync_folder_no_follow(c.root));
    c.index_flushed = true;
    return {};
}

// Writes or removes the resume record. What it claims is flushed first:
// the index's side file (a record is taken up again only beside it), and
// the files its payload ranges reach.
Result<void> save_tree_resume(TreeCells& c, const fs::path& resume_path,
                              std::optional<int64_t> mtime,
                              const std::function<bool()>& stop = {}) {
    RangeList ranges = c.written_ranges();
    if (ranges.empty()) {
        ::unlink(resume_path.c_str());
        return {};
    }
    VT_TRY_CTX(flush_index_file(c), "cannot flush the tree index");
    VT_TRY_CTX(flush_written_files(c, ranges, stop), "cannot flush the part folder");
    const std::string text =
        tree_resume_to_json({1, c.size, mtime, c.index_len, std::move(ranges)});
    return write_file_atomically(
        resume_path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The kept index and ranges when the record beside P still describes this
// very offer; nothing otherwise.
std::optional<std::pair<SendList, RangeList>> accepted_resume(const TreeReceiveRequest& r,
                                                              const fs::path& resume_path,
                                                              const fs::path& index_file) {
    auto bytes = read_side_file(resume_path);
    if (!bytes) return std::nullopt;
    auto record = parse_tree_resume(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record || record->v != 1 || record->size != r.size || record->index_len != r.index_len)
        return std::nullopt;
    if (!record->mtime || !r.mtime || *record->mtime != *r.mtime) return std::nullopt;
    auto info = platform::entry_info(r.part_folder);
    if (!info || info->kind != platform::EntryKind::Folder) return std::nullopt;
    auto index = read_side_file(index_file);
    if (!index || index->size() != r.index_len) return std::nullopt;
    auto tree = read_tree_index(std::move(*index), r.part_folder, r.size);
    if (!tree) return std::nullopt;
    return std::make_pair(std::move(*tree), std::move(record->ranges));
}

class TreeSink final : public ItemSink {
  public:
    ~TreeSink() override;

    Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        if (!own_writer_) return fail("tree written after the finish began");
        return own_writer_->queue_block_write(offset, bytes);
    }
    BlockWriter* own_writer() override { return own_writer_.get(); }
    std::unique_ptr<BlockWriter> lane_writer() override {
        return std::make_unique<QueuedBlockWriter>(writer_);
    }
    uint64_t written_bytes() const override { return cells_->written_bytes->load(); }
    SharedCounter written_bytes_counter() const override { return cells_->written_bytes; }
    RangeList have() const override { return have_; }
    uint64_t received_bytes() const override { return written_bytes(); }
    void checkpoint(uint64_t now_ns) override;
    void stop_checkpoints() override;
    Result<void> begin_finish(bool verify, bool fsync) override;
    std::optional<FinishResult> finish() override;
    Result<void> commit(std::optional<uint32_t> mode) override;
    std::string describe() const override { return path_text(destination_); }
    // Until the index is read, files wait for it in memory: the sender is
    // held to as much of them as may wait, so no arrival goes past the bound.
    uint64_t send_ceiling() const override {
        if (cells_->index_state.load() == TreeCells::kIndexRead) return ~uint64_t{0};
        return cells_->index_len + cells_->pending_limit;
    }

    static Result<std::unique_ptr<ItemSink>> open(const TreeReceiveRequest& request);

  private:
    TreeSink() = default;
    void stop_saver();
    // One end marker for each writer thread, after everything queued.
    void end_writers() {
        for (int i = 0; i < TREE_WRITERS; ++i) (void)writer_->write.send(std::nullopt);
    }

    fs::path destination_;
    fs::path part_;
    fs::path resume_path_;
    fs::path index_file_;
    std::optional<fs::path> held_;
    std::optional<int64_t> mtime_;
    RangeList have_;
    std::shared_ptr<TreeCells> cells_;
    std::shared_ptr<WriterShared> writer_;
    std::unique_ptr<BlockWriter> own_writer_;  // null once the finish began
    std::vector<JoinHandle<void>> write_threads_;
    std::optional<Receiver<Result<std::string>>> hash_result_;
    FinishThread finish_thread_;
    std::shared_ptr<CheckpointSaver> saver_;
    std::optional<JoinHandle<void>> saver_thread_;
    std::atomic<bool> checkpoints_{false};
    bool committed_ = false;
    bool opened_ = false;
};

void TreeSink::stop_saver() {
    if (saver_) saver_->quit();
    if (saver_thread_) (void)saver_thread_->join("save thread failed");
    saver_thread_.reset();
}

void TreeSink::checkpoint(uint64_t now_ns) {
    if (!checkpoints_.load()) return;
    // The index alone is not worth a record: it comes again in a moment.
    // Payload counts once it is in its files, not while it waits for the
    // index in memory.
    if (saver_) saver_->checkpoint(now_ns, cells_->payload_written.load());
}

void TreeSink::stop_checkpoints() {
    checkpoints_ = false;
    if (saver_) saver_->quit();
}

Result<void> TreeSink::begin_finish(bool /*verify*/, bool /*fsync*/) {
    if (auto own = std::move(own_writer_)) VT_TRY(own->flush_block_writes());
    end_writers();
    struct Args {
        std::optional<Receiver<Result<std::string>>> hash_result;
        fs::path part;
        std::shared_ptr<TreeCells> cells;
        std::shared_ptr<WriterShared> writer;
        std::vector<JoinHandle<void>> write_threads;
    };
    auto args = std::make_shared<Args>(Args{std::exchange(hash_result_, std::nullopt), part_,
                                            cells_, writer_, std::move(write_threads_)});
    write_threads_.clear();
    return finish_thread_.start("vantoro-tfinish", [args]() -> FinishResult {
        for (auto& t : args->write_threads) (void)t.join("write thread failed");
        {
            std::lock_guard lk(args->cells->written_mu);
            args->cells->closing = true;
        }
        args->cells->wake.fetch_add(1);
        args->cells->wake.notify_all();
        if (auto stored = args->writer->stored_error())
            return fail(std::move(*stored).context(path_text(args->part)));
        if (!args->hash_result) return std::optional<std::string>();
        auto r = args->hash_result->recv();
        if (!r) return fail("hash channel closed");
        if (!*r) return std::unexpected(std::move(*r).error());
        return std::optional<std::string>(std::move(**r));
    });
}

std::optional<FinishResult> TreeSink::finish() {
    return finish_thread_.poll();
}

Result<void> TreeSink::commit(std::optional<uint32_t> /*mode*/) {
    if (committed_) return {};
    // A save still running must not bring the record back after it is gone.
    stop_saver();
    ::unlink(index_file_.c_str());
    ::unlink(resume_path_.c_str());
    if (!platform::entry_info(destination_)) {
        // What stays out of the destination goes before the folder is renamed.
        if (auto names = platform::folder_names(part_))
            for (const std::string& name : *names)
                if (is_kept_out_name(name)) remove_tree(part_ / name);
        auto renamed = platform::rename_path(part_, destination_);
        if (!renamed)
            return fail(std::move(renamed).error().context("cannot rename " + path_text(part_) +
                                                           " to " + path_text(destination_)));
    } else {
        VT_TRY(move_tree_into_place(part_, destination_, held_));
        std::error_code ec;
        fs::remove_all(part_, ec);
    }
    committed_ = true;
    return {};
}

TreeSink::~TreeSink() {
    if (!opened_) {
        if (saver_) saver_->quit();
        return;
    }
    if (committed_) return;
    if (auto own = std::move(own_writer_)) (void)own->flush_block_writes();
    if (!write_threads_.empty()) {
        end_writers();
        for (auto& t : write_threads_) (void)t.join("write thread failed");
        write_threads_.clear();
    }
    stop_saver();
    if (checkpoints_.load()) {
        auto saved = save_tree_resume(*cells_, resume_path_, mtime_);
        if (saved && cells_->written_bytes->load() > 0) return;  // kept for a later resume
    }
    remove_tree(part_);
    ::unlink(resume_path_.c_str());
}

Result<std::unique_ptr<ItemSink>> TreeSink::open(const TreeReceiveRequest& r) {
    if (r.index_len > MAX_TREE_INDEX_BYTES)
        return fail("tree index of " + std::to_string(r.index_len) +
                    " bytes is larger than the limit of " + std::to_string(MAX_TREE_INDEX_BYTES) +
                    " bytes");
    if (r.index_len == 0 || r.index_len > r.size)
        return fail("bad tree index length " + std::to_string(r.index_len));
    std::unique_ptr<TreeSink> sink(new TreeSink());
    TreeSink& s = *sink;
    s.destination_ = r.target;
    s.part_ = r.part_folder;
    s.resume_path_ = resume_path_of(r.part_folder);
    s.index_file_ = r.part_folder / std::string(TREE_INDEX_NAME);
    s.held_ = r.held_path;
    s.mtime_ = r.mtime;

    std::optional<std::pair<SendList, RangeList>> kept;
    if (r.resume) kept = accepted_resume(r, s.resume_path_, s.index_file_);
    ::unlink(s.resume_path_.c_str());  // the next checkpoint writes a new one
    if (!kept || kept->second.empty()) {
        kept.reset();
        remove_tree(r.part_folder);
    }
    auto made = check_private_folder(r.part_folder);
    if (!made)
        return fail(std::move(made).error().context("cannot create " + path_text(r.part_folder)));

    s.cells_ = std::make_shared<TreeCells>(r.size, r.index_len, r.part_folder, s.index_file_,
                                           r.pending_limit.value_or(MAX_PENDING_TREE_BYTES));
    TreeCells& c = *s.cells_;
    if (kept) {
        for (const ByteRange& b : kept->second) c.written.insert(b.start, b.end);
        s.have_ = c.written.range_list();
        c.written_bytes->store(ranges_total(s.have_));
        c.payload_written.store(!s.have_.empty() && s.have_.back().end > r.index_len);
        c.index_flushed = true;
        c.index_buffer = kept->first.index;
        c.index_ranges.insert(0, r.index_len);
        c.index_claimed = true;
        c.index_state.store(TreeCells::kIndexRead);
        c.tree = std::make_shared<const SendList>(std::move(kept->first));
    }

    auto [write_tx, write_rx] = unbounded_channel<WriteMessage>();
    auto [free_tx, free_rx] = unbounded_channel<WriteBuffer>();
    s.writer_ =
        std::make_shared<WriterShared>(std::move(write_tx), std::move(free_rx), r.part_folder);
    // The packed stream fills whole buffers whatever the files' sizes: a new
    // buffer is mapped as it is made, never more of it than the stream fills.
    s.writer_->prefault = static_cast<size_t>(std::min<uint64_t>(r.size, WRITE_BUFFER_BYTES));
    s.writer_->large_pages = large_pages_for_item(r.size);
    c.on_index = [writer = std::weak_ptr<WriterShared>(s.writer_)] {
        if (auto w = writer.lock())
            for (int i = 1; i < TREE_WRITERS; ++i) (void)w->write.send(WriteBuffer{});
    };
    auto [hash_tx, hash_rx] = unbounded_channel<WriteBuffer>();
    std::optional<TreeHashStage> stage;
    if (r.verify) {
        stage.emplace();
        stage->cvs = std::make_shared<treehash::TreeHash>(r.size);
        for (int i = 0; i < kHashThreads; ++i) {
            RangeList held = i == 0 ? s.have_ : RangeList{};
            stage->hashers.push_back(VT_TRY(spawn_named(
                "vantoro-thash", [cells = s.cells_, writer = s.writer_, cvs = stage->cvs,
                                  rx = hash_rx, tx = free_tx, held]() mutable {
                    tree_hash_thread(std::move(cells), std::move(writer), std::move(cvs),
                                     std::move(rx), std::move(tx), held);
                })));
        }
        auto [result_tx, result_rx] = unbounded_channel<Result<std::string>>();
        stage->result = std::move(result_tx);
        s.hash_result_ = std::move(result_rx);
    }
    hash_rx.reset();
    auto end = std::make_shared<TreeWritersEnd>(TREE_WRITERS);
    end->hash_stage = std::move(stage);
    for (int i = 0; i < TREE_WRITERS; ++i) {
        auto args = std::make_shared<TreeWriterArgs>(
            TreeWriterArgs{s.cells_, s.writer_, write_rx,
                           r.verify ? hash_tx : Sender<WriteBuffer>(), free_tx, end});
        auto spawned =
            spawn_named("vantoro-twrite", [args] { tree_writer_thread(std::move(*args)); });
        if (!spawned) {
            // The writers already running end at their markers, and the
            // hash threads once no writer holds their channel.
            write_rx.reset();
            hash_tx.reset();
            free_tx.reset();
            end->running.fetch_sub(TREE_WRITERS - i);
            s.end_writers();
            for (auto& t : s.write_threads_) (void)t.join("write thread failed");
            return std::unexpected(std::move(spawned).error());
        }
        s.write_threads_.push_back(std::move(*spawned));
    }
    write_rx.reset();
    hash_tx.reset();
    free_tx.reset();
    s.own_writer_ = std::make_unique<QueuedBlockWriter>(s.writer_);
    s.checkpoints_ = r.mtime.has_value();
    if (s.checkpoints_) {
        s.saver_ =
            std::make_shared<CheckpointSaver>([cells = s.cells_, path = s.resume_path_,
                                               mtime = s.mtime_](const CheckpointSaver& saver) {
                (void)save_tree_resume(*cells, path, mtime, [&saver] { return saver.quitting(); });
            });
        s.saver_thread_ =
            VT_TRY(spawn_named("vantoro-tsave", [saver = s.saver_] { saver->run(); }));
    }
    s.opened_ = true;
    return std::unique_ptr<ItemSink>(std::move(sink));
}

}  // namespace

std::string tree_resume_to_json(const TreeResume& r) {
    json::Writer w;
    w.begin_object().key("v").put(r.v).key("size").put(r.size).key("mtime").put(r.mtime);
    w.key("index_len").put(r.index_len).key("ranges").begin_array();
    for (const ByteRange& b : r.ranges) w.begin_array().put(b.start).put(b.end).end_array();
    w.end_array().end_object();
    return w.take();
}

Result<TreeResume> parse_tree_resume(std::string_view text) {
    auto record = json::read_document(text, [](const json::Value& v) -> Result<TreeResume> {
        TreeResume t;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        json::Record rec("struct TreeResume");
        rec.required("v", t.v)
            .required("size", t.size)
            .optional("mtime", t.mtime)
            .required("index_len", t.index_len)
            .required("ranges", ranges);
        VT_TRY(rec.read(v));
        for (auto [a, b] : ranges) t.ranges.push_back({a, b});
        return t;
    });
    if (!record) return record;
    uint64_t prev_end = 0;
    for (const ByteRange& b : record->ranges) {
        if (b.start < prev_end || b.end <= b.start || b.end > record->size)
            return fail("resume ranges out of order or beyond the size");
        prev_end = b.end;
    }
    return record;
}

Result<std::unique_ptr<ItemSink>> receive_tree(const TreeReceiveRequest& request) {
    return TreeSink::open(request);
}

}  // namespace vantoro::engine
