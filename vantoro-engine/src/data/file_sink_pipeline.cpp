// Opening a file sink and the bodies of its pipeline threads.

#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "blake3.h"
#include "data/file_sink.hpp"
#include "sink_threads.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

void sink_hash_thread(Receiver<WriteBuffer> in, Sender<WriteBuffer> free_list, SharedCounter hashed,
                      std::shared_ptr<treehash::TreeHash> tree, bool size_known, uint64_t size) {
    while (auto buf = in.recv()) {
        treehash::add_buffer(*tree, buf->start, buf->bytes, size_known, size);
        hashed->fetch_add(buf->bytes.size());
        buf->bytes.clear();
        free_list.send(std::move(*buf));
    }
}

// What the write thread holds when the file is hashed.
struct HashStage {
    std::vector<JoinHandle<void>> hashers;
    std::shared_ptr<treehash::TreeHash> tree;
    Sender<Result<std::string>> result;
};

constexpr std::chrono::milliseconds kWriteTurnWait{20};

// What each writer of the sink holds.
struct WriterArgs {
    Receiver<WriteMessage> in;
    Sender<WriteBuffer> hash_out;  // absent when not hashing
    Sender<WriteBuffer> free_list;
    bool hashing = false;
    std::shared_ptr<platform::File> part;
    // Writers take turns at the write call. A local file system lets one
    // write into a file at a time anyway, and a writer waiting in the kernel
    // spins on the file's lock for as long as a whole 1 MiB write runs,
    // taking a processor the lanes and hash threads need; waiting here it
    // sleeps. A write that keeps its turn longer than kWriteTurnWait waits
    // on the disk: the next writer then goes ahead, so later buffers are
    // still written while an earlier one is held.
    std::shared_ptr<std::timed_mutex> write_turn;
    std::shared_ptr<WriterShared> writer;
    std::shared_ptr<std::atomic<bool>> stop;
    SharedCounter written;
    std::shared_ptr<ReceivedState> received;
};

// A writer holding the turn writes up to this many waiting buffers back to
// back before it gives the turn up: handing the turn to a sleeping writer
// for every buffer costs a wake-up each time.
constexpr size_t kBuffersPerTurn = 4;

// Counts and records buffers that are in the file, then passes them on to
// the hash threads or back to the lanes.
void pass_written(WriterArgs& a, std::vector<WriteBuffer>& done) {
    for (WriteBuffer& buf : done) {
        const uint64_t len = buf.bytes.size();
        a.written->fetch_add(len);
        a.received->insert_written(buf.start, buf.start + len);
        if (a.hashing) {
            a.hash_out.send(std::move(buf));
        } else {
            buf.bytes.clear();
            a.free_list.send(std::move(buf));
        }
    }
    done.clear();
}

// Writes buffers at their offsets until an end marker: false once a write
// failed, this writer's or another's. Each writer records what it wrote
// itself, after the write, so what is on disk never runs ahead of the disk
// whichever writer finishes first.
bool write_buffers(WriterArgs& a) {
    std::vector<WriteBuffer> done;
    done.reserve(kBuffersPerTurn);
    for (;;) {
        auto msg = a.in.recv();
        if (!msg || !*msg) return true;  // every sender gone, or an end marker
        bool ended = false;
        std::optional<Error> failed;
        {
            std::unique_lock turn(*a.write_turn, std::defer_lock);
            (void)turn.try_lock_for(kWriteTurnWait);
            WriteMessage next = std::move(*msg);
            for (;;) {
                a.writer->leave_queue(next->bytes.size());
                // Another writer failed: every writer ends, so the handles'
                // next hand-off fails.
                if (a.writer->stored_error()) break;
                WriteBuffer buf = std::move(*next);
                auto wrote = a.part->write_all_at(buf.start, buf.bytes);
                if (!wrote) {
                    failed = std::move(wrote).error().context("write failed at byte " +
                                                              std::to_string(buf.start));
                    break;
                }
                done.push_back(std::move(buf));
                if (!turn.owns_lock() || done.size() == kBuffersPerTurn) break;
                WriteMessage more;
                if (a.in.try_recv(more) != RecvStatus::Ok) break;
                if (!more) {
                    ended = true;  // this writer's end marker
                    break;
                }
                next = std::move(more);
            }
        }
        pass_written(a, done);
        if (failed) {
            a.writer->store_error(std::move(*failed));
            a.stop->store(true);
            return false;
        }
        if (a.writer->stored_error()) return false;
        if (ended) return true;
    }
}

// What the first writer holds besides its own part: it waits for the others
// and ends the pipeline.
struct WriteThreadArgs {
    WriterArgs own;
    std::vector<JoinHandle<void>> others;
    std::optional<HashStage> hash_stage;
    std::vector<JoinHandle<void>> rehashers;
};

void write_thread(WriteThreadArgs args) {
    WriterArgs& a = args.own;
    if (!write_buffers(a)) {
        // Error exit: every handle's next hand-off fails once the other
        // writers have seen the failure; the other threads are let go
        // without waiting.
        a.in.reset();
        return;
    }
    a.in.reset();
    // Every other writer ends at its own marker, after everything queued.
    for (auto& h : args.others) (void)h.join("write thread failed");
    // End phase.
    a.hash_out.reset();
    for (auto& h : args.rehashers) (void)h.join("rehash thread failed");
    if (!args.hash_stage) return;
    HashStage& hs = *args.hash_stage;
    for (auto& h : hs.hashers) (void)h.join("hash thread failed");
    if (auto stored = a.writer->stored_error()) {
        hs.result.send(fail(std::move(*stored)));
        return;
    }
    if (a.stop->load()) return;  // the finish thread finds the channel closed
    uint64_t n;
    {
        std::lock_guard lk(a.received->mu);
        n = a.received->received.prefix();
    }
    // Every other holder of the tree has ended: it is ours alone now.
    auto root = treehash::tree_root(hs.tree->tree, *a.part, n);
    if (root) {
        hs.result.send(hex_encode(*root));
    } else {
        hs.result.send(std::unexpected(std::move(root).error()));
    }
}

}  // namespace

FinishResult data_finish_thread(FinishArgs a) {
    if (a.write_thread) (void)a.write_thread->join("write thread failed");
    a.received->close();
    if (auto stored = a.writer->stored_error())
        return fail(std::move(*stored).context(path_text(a.part_path)));
    if (a.fsync) {
        auto synced = a.part->sync_all();
        if (!synced) return fail(std::move(synced).error().context("fsync failed"));
    }
    if (!a.verify) return std::optional<std::string>();
    if (a.hash_result) {
        auto r = a.hash_result->recv();
        if (!r) return fail("hash channel closed");
        if (!*r) return std::unexpected(std::move(*r).error());
        return std::optional<std::string>(std::move(**r));
    }
    // The sink did not hash while writing: read the whole file back through
    // the handle it was written through (a path may by now name another file).
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::vector<uint8_t> buf(65536);
    for (uint64_t off = 0;;) {
        auto n = a.part->read_at(off, buf);
        if (!n) return fail(std::move(n).error().context("cannot read the file back to check it"));
        if (*n == 0) break;
        blake3_hasher_update(&h, buf.data(), *n);
        off += *n;
    }
    std::array<uint8_t, 32> out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return std::optional<std::string>(hex_encode(out));
}

Result<std::unique_ptr<FileSink>> receive_file(const fs::path& destination,
                                               std::optional<uint64_t> size, bool verify,
                                               std::optional<int64_t> mtime, bool resume) {
    std::unique_ptr<FileSink> sink(new FileSink());
    FileSink& s = *sink;
    s.size_ = size;
    s.mtime_ = mtime;
    s.destination_ = destination;
    s.part_path_ = VT_TRY(part_file_path(destination));
    s.resume_path_ = s.part_path_;
    s.resume_path_ += ".resume";
    const fs::path& part_path = s.part_path_;

    std::optional<ResumeState> state;
    if (resume && size) state = read_resume_state(part_path, s.resume_path_, *size, mtime);
    ::unlink(s.resume_path_.c_str());  // the next checkpoint writes a new one

    auto opened = open_part_file(part_path, state && !state->ranges.empty());
    if (!opened)
        return fail(std::move(opened).error().context("cannot create " + path_text(part_path)));
    RangeList present = opened->kept ? state->ranges : RangeList{};
    s.part_ = std::make_shared<platform::File>(std::move(opened->file));

    std::optional<LoadedPlan> plan;
    if (resume && size && mtime) {
        plan = load_seed_plan(part_path, *size, *mtime);
    } else {
        remove_seed_file(part_path);
    }
    std::vector<Reuse> copies;
    if (plan) copies = runs_to_copy_jobs(subtract_ranges_from_runs(plan->runs, present));

    if (size) {
        auto sized = s.part_->set_len(*size);
        if (!sized)
            return fail(std::move(sized).error().context("cannot size " + path_text(part_path)));
    }

    auto [write_tx, write_rx] = unbounded_channel<WriteMessage>();
    auto [free_tx, free_rx] = unbounded_channel<WriteBuffer>();
    s.received_ = std::make_shared<ReceivedState>();
    s.pending_ = std::make_shared<PendingCopies>();
    for (const ByteRange& r : present) {
        s.received_->received.insert(r.start, r.end);
        s.received_->on_disk.insert(r.start, r.end);
    }
    // Planned copies count as received for the peer; the resume record
    // leaves them out until they are done (the pending list).
    for (const Reuse& c : copies) {
        s.received_->received.insert(c.at, c.at + c.len);
        s.received_->on_disk.insert(c.at, c.at + c.len);
        s.pending_->ranges.push_back({c.at, c.at + c.len});
    }
    s.have_ = plan ? s.received_->received.range_list() : present;
    s.written_ =
        std::make_shared<std::atomic<uint64_t>>(ranges_total(s.received_->received.range_list()));
    s.writer_ = std::make_shared<WriterShared>(std::move(write_tx), std::move(free_rx), part_path);
    s.stop_ = std::make_shared<std::atomic<bool>>(false);
    // A new buffer is mapped as it is made, never more of it than the file fills.
    if (size) {
        s.writer_->prefault = static_cast<size_t>(std::min<uint64_t>(*size, WRITE_BUFFER_BYTES));
        s.writer_->large_pages = large_pages_for_item(*size);
    }
    auto [hash_tx, hash_rx] = unbounded_channel<WriteBuffer>();

    std::shared_ptr<treehash::TreeHash> tree;
    if (verify) {
        s.hashed_ = std::make_shared<std::atomic<uint64_t>>(0);
        tree = std::make_shared<treehash::TreeHash>(size);
        if (size) tree->tree.block = resume_block_size(*size);
        s.tree_ = tree;
    }

    auto rehash = std::make_shared<RehashShared>();
    rehash->queue = build_rehash_queue(present, copies, verify);
    rehash->stop = s.stop_;
    rehash->part = s.part_;
    rehash->pending = s.pending_;
    rehash->writer = s.writer_;
    if (plan) rehash->old_file = plan->basis;
    rehash->tree = tree;
    rehash->hashed = s.hashed_;
    rehash->size_known = size.has_value();
    rehash->size = size.value_or(0);
    const size_t workers = std::min({MAX_REHASH_WORKERS, cpu_count(), rehash->queue.size()});
    std::vector<JoinHandle<void>> rehashers;
    rehashers.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
        rehashers.push_back(
            VT_TRY(spawn_named("vantoro-rehash", [rehash] { sink_rehash_thread(*rehash); })));

    std::optional<HashStage> stage;
    if (verify) {
        stage.emplace();
        stage->tree = tree;
        for (int i = 0; i < SINK_HASH_THREADS; ++i) {
            stage->hashers.push_back(VT_TRY(spawn_named(
                "vantoro-hash", [rx = hash_rx, tx = free_tx, hashed = s.hashed_, tree,
                                 known = size.has_value(), n = size.value_or(0)]() mutable {
                    sink_hash_thread(std::move(rx), std::move(tx), std::move(hashed),
                                     std::move(tree), known, n);
                })));
        }
        auto [result_tx, result_rx] = unbounded_channel<Result<std::string>>();
        stage->result = std::move(result_tx);
        s.hash_result_ = std::move(result_rx);
    }
    hash_rx.reset();

    auto write_turn = std::make_shared<std::timed_mutex>();
    auto writer_args = [&] {
        return WriterArgs{write_rx,   verify ? hash_tx : Sender<WriteBuffer>(),
                          free_tx,    verify,
                          s.part_,    write_turn,
                          s.writer_,  s.stop_,
                          s.written_, s.received_};
    };
    // Several writers keep the write calls going back to back: while one is
    // in the system, another takes its next buffer or records what it wrote.
    std::vector<JoinHandle<void>> others;
    for (int i = 1; i < FILE_WRITERS; ++i) {
        auto own = std::make_shared<WriterArgs>(writer_args());
        others.push_back(VT_TRY(spawn_named("vantoro-write", [own] {
            WriterArgs a = std::move(*own);
            (void)write_buffers(a);
        })));
    }
    WriteThreadArgs args{writer_args(), std::move(others), std::move(stage), std::move(rehashers)};
    write_rx.reset();
    hash_tx.reset();
    free_tx.reset();
    // Thread bodies must be copyable; the move-only handles travel behind a pointer.
    auto held = std::make_shared<WriteThreadArgs>(std::move(args));
    s.write_thread_ =
        VT_TRY(spawn_named("vantoro-write", [held] { write_thread(std::move(*held)); }));

    s.own_writer_ = std::make_unique<QueuedBlockWriter>(s.writer_);
    s.checkpoints_ = size.has_value() && mtime.has_value();
    if (s.checkpoints_) VT_TRY(s.start_saver());
    s.opened_ = true;
    return sink;
}

}  // namespace vantoro::engine
