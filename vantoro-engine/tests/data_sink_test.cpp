// The file sink: resume, reuse from an older copy, part-file safety, write
// failures, checkpoints and the operations' edge cases.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "data/file_sink.hpp"
#include "support/blake3_hex.hpp"
#include "support/eventually.hpp"
#include "support/fault_ops.hpp"
#include "support/scratch.hpp"
#include "support/transfer_harness.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro::engine;
using vantoro::Result;
using vantoro::test_time::eventually;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBlock = 1424;

using ts::blake3_hex;

RangeList intersect(const RangeList& a, const RangeList& b) {
    RangeList out;
    for (auto x : a)
        for (auto y : b) {
            uint64_t s = std::max(x.start, y.start), e = std::min(x.end, y.end);
            if (s < e) out.push_back({s, e});
        }
    return out;
}

// A source file and a destination beside it.
struct Transfer {
    ts::ScratchDir dir;
    fs::path src = dir / "source.bin";
    fs::path dest = dir / "dest.bin";
    fs::path part = dir / ".dest.bin.vantoro-part";
    fs::path resume = dir / ".dest.bin.vantoro-part.resume";
    std::vector<uint8_t> data;

    explicit Transfer(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        ts::write_file(src, data);
    }
    std::unique_ptr<FileSource> source() {
        auto s = FileSource::open(src, true).value();
        EXPECT_TRUE(s->start(kBlock));
        return s;
    }
    int64_t mtime() { return *FileSource::open(src, false).value()->mtime(); }
    std::unique_ptr<FileSink> sink(bool verify = true, bool resume = true) {
        auto s = receive_file(dest, data.size(), verify, mtime(), resume);
        EXPECT_TRUE(s) << s.error().to_string();
        return std::move(*s);
    }
    // Plays the rest of the transfer, checks the hash and commits.
    void complete(FileSink& sink, ts::LanePlay play = {}) {
        auto source_ = source();
        source_->skip_ranges(sink.have());
        auto run = ts::play_lanes(*source_, sink, play);
        ASSERT_TRUE(run.ok()) << run.first_error();
        EXPECT_TRUE(intersect(run.written, sink.have()).empty());
        auto sent = source_->finish().value();
        auto got = ts::finish_sink(sink, true);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, sent);
        EXPECT_EQ(*got, blake3_hex(data));
        ASSERT_TRUE(sink.commit(420u));
        EXPECT_EQ(ts::read_file(dest), data);
    }
};

}  // namespace

// A sink dropped midway keeps what is on disk; reopened, its have list is
// exactly what was written, and the transfer ends with the exact file.
TEST(Sink, ResumeAfterAnInterruption) {
    Transfer t(ts::random_bytes(20 * CHUNK_BLOCKS * kBlock + 999, 5));
    RangeList written;
    {
        auto sink = t.sink();
        auto source = t.source();
        source->skip_ranges(sink->have());
        ts::LanePlay play;
        play.stop_after_chunks = 9;
        auto run = ts::play_lanes(*source, *sink, play);
        ASSERT_TRUE(run.ok()) << run.first_error();
        written = run.written;
        ASSERT_FALSE(written.empty());
    }  // the drop saves the record and keeps the part file
    ASSERT_TRUE(fs::exists(t.part));
    ASSERT_TRUE(fs::exists(t.resume));
    auto sink = t.sink();
    EXPECT_EQ(sink->have(), written);
    EXPECT_EQ(sink->written_bytes(), ranges_total(written));
    EXPECT_FALSE(fs::exists(t.resume));  // read, then removed until the next save
    t.complete(*sink);
    EXPECT_FALSE(fs::exists(t.part));
}

// A resume is not honoured when not asked for, and an mtime that changed
// voids the record.
TEST(Sink, ResumeOnlyForTheSameVersion) {
    Transfer t(ts::random_bytes(3 * CHUNK_BLOCKS * kBlock, 6));
    {
        auto sink = t.sink();
        ASSERT_TRUE(sink->write_at(0, std::span(t.data.data(), 5000)));
    }
    ASSERT_TRUE(fs::exists(t.resume));
    EXPECT_TRUE(
        receive_file(t.dest, t.data.size(), true, t.mtime(), false).value()->have().empty());
    EXPECT_FALSE(fs::exists(t.resume));  // deleted without being read
    {
        auto sink = t.sink();
        ASSERT_TRUE(sink->write_at(0, std::span(t.data.data(), 5000)));
    }
    auto other = receive_file(t.dest, t.data.size(), true, t.mtime() + 1, true).value();
    EXPECT_TRUE(other->have().empty());
}

namespace {

// An old copy of the new file: runs on block boundaries, so no block a lane
// sends overlaps a copied range.
struct SeededTransfer : Transfer {
    fs::path old = dir / "old.bin";
    Plan plan;
    static std::vector<uint8_t> make_new(const std::vector<uint8_t>& old_bytes) {
        std::vector<uint8_t> out(old_bytes.begin(), old_bytes.begin() + 2000 * kBlock);
        auto fresh = ts::random_bytes(800 * kBlock, 99);
        out.insert(out.end(), fresh.begin(), fresh.end());
        out.insert(out.end(), old_bytes.begin() + 3500 * kBlock, old_bytes.begin() + 5500 * kBlock);
        auto tail = ts::random_bytes(1200 * kBlock + 77, 100);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    explicit SeededTransfer(const std::vector<uint8_t>& old_bytes) : Transfer(make_new(old_bytes)) {
        ts::write_file(old, old_bytes);
        plan.size = data.size();
        plan.mtime = mtime();
        plan.basis = old;
        plan.basis_size = old_bytes.size();
        plan.basis_changed = file_stamp(old)->modifiedNs;
        plan.runs = {{0, 0, 2000 * kBlock}, {2800 * kBlock, 3500 * kBlock, 2000 * kBlock}};
        const std::string json = plan_to_json(plan).value();
        EXPECT_TRUE(write_file_atomically(
            seed_path(part),
            std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
    }
};

// Truncates the old file the first time it is read, as if it changed under
// the copy.
struct TruncateOldOnRead : platform::FileOps {
    fs::path old;
    std::atomic<bool> done{false};
    ssize_t pread(int fd, void* buf, size_t n, uint64_t off) override {
        if (!done.load() && ts::fd_path(fd) == old.string()) {
            done = true;
            (void)::truncate(old.c_str(), 1000);
        }
        return FileOps::pread(fd, buf, n, off);
    }
};

}  // namespace

TEST(Sink, SeedPlanCopiesFromTheOldFile) {
    SeededTransfer t(ts::random_bytes(6000 * kBlock, 7));
    auto sink = t.sink();
    RangeList runs;
    for (const Reuse& r : t.plan.runs) runs.push_back({r.at, r.at + r.len});
    EXPECT_EQ(sink->have(), runs);  // announced as present, so never sent
    EXPECT_TRUE(fs::exists(seed_path(t.part)));
    t.complete(*sink);
    EXPECT_FALSE(fs::exists(seed_path(t.part)));
}

TEST(Sink, OldFileTruncatedDuringTheCopy) {
    SeededTransfer t(ts::random_bytes(6000 * kBlock, 8));
    TruncateOldOnRead ops;
    ops.old = t.old;
    ts::ScopedFileOps scoped(&ops);
    auto sink = t.sink();
    auto source = t.source();
    source->skip_ranges(sink->have());
    auto run = ts::play_lanes(*source, *sink, {});
    const std::string text = t.part.string() + ": cannot take bytes from the old file: short read";
    if (!run.ok()) {
        EXPECT_EQ(run.first_error(), text);
    }
    auto got = ts::finish_sink(*sink, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), text);
    EXPECT_FALSE(fs::exists(seed_path(t.part)));
    EXPECT_TRUE(ops.done);
}

// A link of either kind at the part path: the receive never writes into the
// file at the other end.
TEST(Sink, LinksAtThePartPathLeaveTheOtherFileAlone) {
    for (bool hard : {false, true}) {
        Transfer t(ts::random_bytes(2 * CHUNK_BLOCKS * kBlock + 5, 9));
        const fs::path victim = t.dir / "victim.bin";
        const auto precious = ts::random_bytes(t.data.size(), 10);
        ts::write_file(victim, precious);
        if (hard) {
            ASSERT_EQ(::link(victim.c_str(), t.part.c_str()), 0);
        } else {
            ASSERT_EQ(::symlink(victim.c_str(), t.part.c_str()), 0);
        }
        // A record that would have the linked file's bytes kept.
        const std::string rec = resume_state_to_json({1, t.data.size(), t.mtime(), {{0, 1000}}});
        ts::write_file(t.resume, std::vector<uint8_t>(rec.begin(), rec.end()));
        auto sink = t.sink();
        EXPECT_TRUE(sink->have().empty()) << hard;
        t.complete(*sink);
        EXPECT_EQ(ts::read_file(victim), precious) << hard;
    }
}

TEST(Sink, WriteFailureReachesTheLanesAndTheFinish) {
    Transfer t(ts::random_bytes(12 * CHUNK_BLOCKS * kBlock, 11));
    ts::FailingWrites disk_full(".vantoro-part", 3 << 20);
    ts::ScopedFileOps scoped(&disk_full);
    auto sink = t.sink();
    auto source = t.source();
    source->skip_ranges(sink->have());
    auto run = ts::play_lanes(*source, *sink, {});
    const std::string prefix = t.part.string() + ": write failed at byte ";
    const std::string cause = ": No space left on device (os error 28)";
    ASSERT_FALSE(run.ok());
    for (const auto& e : run.lane_errors) {
        if (!e) continue;
        EXPECT_TRUE(e->to_string().starts_with(prefix)) << e->to_string();
        EXPECT_TRUE(e->to_string().ends_with(cause)) << e->to_string();
        EXPECT_EQ(e->os_code(), ENOSPC) << e->to_string();
    }
    (void)source->finish();
    auto got = ts::finish_sink(*sink, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with(prefix)) << got.error().to_string();
    EXPECT_TRUE(got.error().to_string().ends_with(cause));
    EXPECT_EQ(got.error().os_code(), ENOSPC);
    // What the drop keeps for a resume is only what reached the disk.
    sink.reset();
    auto rec = read_resume_state(t.part, t.resume, t.data.size(), t.mtime());
    ASSERT_TRUE(rec);
    EXPECT_LE(ranges_total(rec->ranges), disk_full.written.load());
}

namespace {

// Holds the part file's data flushes until released, and notes what happened
// on which thread.
struct FlushSpy : platform::FileOps {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t passes = 0;  // flushes let through from now on
    std::vector<std::string> events;
    int flush_tid = 0;
    int fdatasync(int fd) override {
        if (ts::fd_path(fd).ends_with(".vantoro-part")) {
            std::unique_lock lk(mu);
            flush_tid = vantoro::current_tid();
            events.push_back("flush part");
            cv.wait(lk, [&] { return passes > 0; });
            --passes;
        }
        return FileOps::fdatasync(fd);
    }
    size_t event_count() {
        std::lock_guard lk(mu);
        return events.size();
    }
    int fsync(int fd) override {
        if (ts::fd_path(fd).ends_with(".resume.tmp")) {
            std::lock_guard lk(mu);
            events.push_back("write record");
        }
        return FileOps::fsync(fd);
    }
    // Lets `count` flushes through, the one held now first.
    void release(uint64_t count = ~uint64_t{0} / 2) {
        {
            std::lock_guard lk(mu);
            passes += count;
        }
        cv.notify_all();
    }
};

}  // namespace

// A checkpoint flushes the part file before it saves the record, and does
// both on a thread of its own: the lane that asks never waits for the disk.
TEST(Sink, CheckpointFlushesFirstAndNeverBlocksTheCaller) {
    Transfer t(ts::random_bytes(100000, 12));
    FlushSpy spy;
    ts::ScopedFileOps scoped(&spy);
    auto sink = t.sink();
    auto lane = sink->lane_writer();
    ASSERT_TRUE(lane->queue_block_write(0, std::span(t.data.data(), 4096)));
    ASSERT_TRUE(lane->flush_block_writes());
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == 4096; }));
    sink->checkpoint(5000000000);  // returns although the flush is held
    EXPECT_FALSE(fs::exists(t.resume));
    // Less than 2 s later nothing is saved; 2 s later it is. The next
    // checkpoint comes while the first save is held, so a save it asked for
    // wrongly would follow the first at once, record only the data there by
    // then and be held in its turn; the data arriving after it tells it from
    // the save asked for 2 s later, so nothing waits for a save that must not
    // come.
    ASSERT_TRUE(eventually([&] { return spy.event_count() == 1; }));  // the first save is held
    ASSERT_TRUE(lane->queue_block_write(4096, std::span(t.data.data() + 4096, 4096)));
    ASSERT_TRUE(lane->flush_block_writes());
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == 8192; }));
    sink->checkpoint(6999999999);
    spy.release(1);
    ASSERT_TRUE(eventually([&] { return fs::exists(t.resume); }));
    {
        std::lock_guard lk(spy.mu);
        EXPECT_EQ(spy.events, (std::vector<std::string>{"flush part", "write record"}));
        EXPECT_NE(spy.flush_tid, vantoro::current_tid());
    }
    EXPECT_EQ(read_resume_state(t.part, t.resume, t.data.size(), t.mtime())->ranges,
              (RangeList{{0, 4096}}));
    ASSERT_TRUE(lane->queue_block_write(8192, std::span(t.data.data() + 8192, 4096)));
    ASSERT_TRUE(lane->flush_block_writes());
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == 12288; }));
    EXPECT_EQ(read_resume_state(t.part, t.resume, t.data.size(), t.mtime())->ranges,
              (RangeList{{0, 4096}}));
    sink->checkpoint(7000000000);
    spy.release();
    ASSERT_TRUE(eventually([&] {
        auto r = read_resume_state(t.part, t.resume, t.data.size(), t.mtime());
        return r && r->ranges == RangeList{{0, 12288}};
    }));
}

namespace {

// Holds the part file's write at one offset until released.
struct HeldWrite : platform::FileOps {
    uint64_t offset = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    ssize_t pwrite(int fd, const void* buf, size_t n, uint64_t off) override {
        if (off == offset && ts::fd_path(fd).ends_with(".vantoro-part")) {
            std::unique_lock lk(mu);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
        }
        return FileOps::pwrite(fd, buf, n, off);
    }
    void release() {
        {
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
    }
};

}  // namespace

// The writers write side by side: a buffer handed over later is written
// while an earlier one waits on the disk, and the resume record then claims
// the later one alone, never what has not reached the disk.
TEST(Sink, WritersWriteSideBySideAndTheRecordClaimsOnlyWhatIsOnDisk) {
    Transfer t(ts::random_bytes(3 << 20, 13));
    HeldWrite hold;
    ts::ScopedFileOps scoped(&hold);
    auto sink = t.sink();
    auto first = sink->lane_writer();
    auto second = sink->lane_writer();
    ASSERT_TRUE(first->queue_block_write(0, std::span(t.data.data(), 4096)));
    ASSERT_TRUE(first->flush_block_writes());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(hold.mu);
        return hold.held;
    }));
    const uint64_t later = 2 << 20;
    ASSERT_TRUE(second->queue_block_write(later, std::span(t.data.data() + later, 4096)));
    ASSERT_TRUE(second->flush_block_writes());
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == 4096; }));
    sink->checkpoint(5000000000);
    ASSERT_TRUE(eventually([&] { return fs::exists(t.resume); }));
    EXPECT_EQ(read_resume_state(t.part, t.resume, t.data.size(), t.mtime())->ranges,
              (RangeList{{later, later + 4096}}));
    hold.release();
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == 8192; }));
    sink->checkpoint(7000000000);
    ASSERT_TRUE(eventually([&] {
        auto r = read_resume_state(t.part, t.resume, t.data.size(), t.mtime());
        return r && r->ranges == RangeList({{0, 4096}, {later, later + 4096}});
    }));
}

TEST(Sink, DropKeepsOrRemovesTheFiles) {
    struct Case {
        const char* what;
        bool write;
        bool stop;
        bool kept;
    };
    for (Case c : {Case{"written", true, false, true}, Case{"nothing written", false, false, false},
                   Case{"stopped", true, true, false}}) {
        Transfer t(ts::random_bytes(50000, 13));
        {
            auto sink = t.sink();
            ts::write_file(seed_path(t.part), {});
            if (c.write) {
                ASSERT_TRUE(sink->write_at(0, std::span(t.data.data(), 1000)));
            }
            if (c.stop) sink->stop_checkpoints();
        }
        EXPECT_EQ(fs::exists(t.part), c.kept) << c.what;
        EXPECT_EQ(fs::exists(t.resume), c.kept) << c.what;
        EXPECT_EQ(fs::exists(seed_path(t.part)), c.kept) << c.what;
    }
}

TEST(Sink, OperationsAtTheEdges) {
    Transfer t(ts::random_bytes(3000, 14));
    ts::write_file(t.dest, {1, 2, 3});  // replaced by the commit
    auto sink = t.sink();
    EXPECT_EQ(sink->describe(), t.dest.string());
    EXPECT_FALSE(sink->finish());  // no finish began
    ASSERT_TRUE(sink->write_at(0, t.data));
    ASSERT_TRUE(sink->begin_finish(true, true));
    EXPECT_EQ(sink->write_at(0, std::span(t.data.data(), 1)).error().to_string(),
              t.part.string() + ": written after the finish began");
    std::optional<FinishResult> r;
    ASSERT_TRUE(eventually([&] { return (r = sink->finish()).has_value(); }));
    EXPECT_EQ(r->value(), blake3_hex(t.data));
    EXPECT_FALSE(sink->finish());  // the result comes once
    ASSERT_TRUE(sink->commit(std::nullopt));
    ASSERT_TRUE(sink->commit(std::nullopt));
    EXPECT_EQ(ts::read_file(t.dest), t.data);
    EXPECT_FALSE(fs::exists(t.part));
    EXPECT_EQ(rename_into_place("/", "/x").error().to_string(), "rename source has no name");
    EXPECT_EQ(rename_into_place("/x", "/in/..").error().to_string(),
              "rename destination has no name");
}

// Without hashing on the way, the check reads the file back through the
// handle it was written through: whatever is at the part path by then does
// not count.
TEST(Sink, ReadBackGoesThroughTheOpenHandle) {
    Transfer t(ts::random_bytes(300000, 15));
    auto sink = t.sink(false);
    EXPECT_FALSE(sink->hashed_bytes());
    auto lane = sink->lane_writer();
    ASSERT_TRUE(lane->queue_block_write(0, t.data));
    lane.reset();  // flushed
    const fs::path impostor = t.dir / "impostor";
    ts::write_file(impostor, ts::random_bytes(t.data.size(), 16));
    ASSERT_TRUE(eventually([&] { return sink->written_bytes() == t.data.size(); }));
    fs::rename(impostor, t.part);
    auto got = ts::finish_sink(*sink, true);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, blake3_hex(t.data));
    sink->stop_checkpoints();
}

TEST(Sink, UnknownSizeAndEmptyFile) {
    ts::ScratchDir dir;
    auto data = ts::random_bytes(70000, 17);
    {
        auto sink = receive_file(dir / "u.bin", std::nullopt, true, 5, true).value();
        ASSERT_TRUE(sink->write_at(0, data));
        auto got = ts::finish_sink(*sink, true);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, blake3_hex(data));
        sink->checkpoint(9000000000);
        ASSERT_TRUE(sink->commit(std::nullopt));
        EXPECT_EQ(ts::read_file(dir / "u.bin"), data);
    }
    auto empty = receive_file(dir / "e.bin", 0, true, 5, true).value();
    EXPECT_EQ(fs::file_size(dir / ".e.bin.vantoro-part"), 0u);
    EXPECT_EQ(ts::finish_sink(*empty, true).value(), blake3_hex({}));
}
