// The resume records of a received tree: when the first one that claims
// file bytes comes, and what a record may claim.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_ops.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

// What reached the disk, in order: files flushed and records put in place.
// A flush of a file whose path ends with `refuse` fails.
struct RecordingOps : platform::FileOps {
    std::mutex mu;
    std::vector<std::string> events;
    std::string refuse = "\n";

    int fdatasync(int fd) override {
        const std::string path = ts::fd_path(fd);
        {
            std::lock_guard lk(mu);
            events.push_back("flush " + fs::path(path).filename().string());
        }
        if (path.ends_with(refuse)) {
            errno = EIO;
            return -1;
        }
        return FileOps::fdatasync(fd);
    }
    int rename(const char* from, const char* to) override {
        {
            std::lock_guard lk(mu);
            events.push_back("rename " + fs::path(to).filename().string());
        }
        return FileOps::rename(from, to);
    }
    std::vector<std::string> taken() {
        std::lock_guard lk(mu);
        return events;
    }
};

struct ThreeFiles {
    std::shared_ptr<const SendList> list;
    std::vector<uint8_t> packed;
    uint64_t index_len = 0;
};

// Three files in one folder: a, b and c, in that order in the stream.
ThreeFiles three_files(const fs::path& top) {
    fs::create_directories(top / "sub");
    ts::write_file(top / "sub" / "a", ts::random_bytes(300'000, 1));
    ts::write_file(top / "sub" / "b", ts::random_bytes(200'000, 2));
    ts::write_file(top / "sub" / "c", ts::random_bytes(100'000, 3));
    ThreeFiles t;
    t.list = std::make_shared<const SendList>(*build_tree_index({top}, "t", {}));
    t.packed.resize(t.list->packed_size());
    FileSlot slot;
    EXPECT_TRUE(read_packed_at(*t.list, slot, t.packed, 0));
    t.index_len = t.list->index.size();
    return t;
}

TreeReceiveRequest checkpointed_request(const ThreeFiles& t, const fs::path& dest) {
    TreeReceiveRequest r;
    r.target = dest;
    r.part_folder = dest.parent_path() / ("." + dest.filename().string() + ".vantoro-part");
    r.size = t.packed.size();
    r.index_len = t.index_len;
    r.mtime = 86'400;  // records are kept only for a known time
    return r;
}

// Hands packed bytes [a, b) to the sink's writers at once.
void deliver(ItemSink& sink, const ThreeFiles& t, uint64_t a, uint64_t b) {
    auto writer = sink.lane_writer();
    ASSERT_TRUE(writer->queue_block_write(a, std::span(t.packed).subspan(a, b - a)));
    ASSERT_TRUE(writer->flush_block_writes());
}

// The record's ranges once it claims more than the index; none when no
// such record came in 10 s. The session's clock is passed in and moves a
// microsecond a call: far less than any interval between records.
std::optional<RangeList> record_with_files(ItemSink& sink, const fs::path& record,
                                           uint64_t index_len, uint64_t& now) {
    for (int i = 0; i < 2000; ++i) {
        sink.checkpoint(now += 1000);
        if (auto text = ts::read_file(record); !text.empty()) {
            auto r = parse_tree_resume(std::string(text.begin(), text.end()));
            if (r && !r->ranges.empty() && r->ranges.back().end > index_len) return r->ranges;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

size_t event_at(const std::vector<std::string>& events, const std::string& e) {
    return static_cast<size_t>(std::find(events.begin(), events.end(), e) - events.begin());
}

size_t last_event_at(const std::vector<std::string>& events, const std::string& e) {
    auto it = std::find(events.rbegin(), events.rend(), e);
    return it == events.rend() ? events.size() : static_cast<size_t>(events.rend() - it - 1);
}

// A kill in the first second keeps what is on disk: the first record that
// can claim file bytes is saved as soon as they are in their files, not a
// timer later, whether the index came first or payload waited for it.
TEST(TreeCheckpoint, TheFirstRecordOfFileBytesComesOnceTheyAreInTheirFiles) {
    for (const bool index_first : {true, false}) {
        SCOPED_TRACE(index_first ? "index first" : "payload first");
        ts::ScratchDir dir;
        const ThreeFiles t = three_files(dir / "src" / "t");
        const uint64_t a_end = t.index_len + 300'000;
        RecordingOps ops;
        ts::ScopedFileOps scoped(&ops);
        const TreeReceiveRequest r = checkpointed_request(t, dir / "dst" / "t");
        auto sink = receive_tree(r);
        ASSERT_TRUE(sink) << sink.error().to_string();
        uint64_t now = 5'000'000'000;
        if (index_first) {
            deliver(**sink, t, 0, t.index_len);
        } else {
            deliver(**sink, t, t.index_len, a_end);
        }
        // Whatever this one saves, it claims no file bytes.
        (*sink)->checkpoint(now);
        if (index_first) {
            deliver(**sink, t, t.index_len, a_end);
        } else {
            deliver(**sink, t, 0, t.index_len);
        }
        auto ranges = record_with_files(**sink, fs::path(r.part_folder.native() + ".resume"),
                                        t.index_len, now);
        ASSERT_TRUE(ranges) << "no record claimed the file bytes";
        EXPECT_EQ(*ranges, (RangeList{{0, a_end}}));
        // Only what this transfer wrote is flushed, and before the record:
        // the file, and the index's side file a record is taken up beside.
        const auto events = ops.taken();
        const size_t record = last_event_at(events, "rename .t.vantoro-part.resume");
        const size_t flushed = event_at(events, "flush a");
        ASSERT_LT(flushed, events.size());
        EXPECT_LT(flushed, record);
        EXPECT_LT(event_at(events, "flush .vantoro-index"), record);
        EXPECT_EQ(event_at(events, "flush b"), events.size());
        (*sink)->stop_checkpoints();
    }
}

// A record claims a file's bytes only once that file was flushed: one that
// could not be is left out, and claimed by a later record once it is.
TEST(TreeCheckpoint, ARecordClaimsOnlyTheFilesItFlushed) {
    ts::ScratchDir dir;
    const ThreeFiles t = three_files(dir / "src" / "t");
    const uint64_t a_end = t.index_len + 300'000;
    const uint64_t b_end = a_end + 200'000;
    RecordingOps ops;
    ops.refuse = "/b";
    ts::ScopedFileOps scoped(&ops);
    const TreeReceiveRequest r = checkpointed_request(t, dir / "dst" / "t");
    const fs::path record(r.part_folder.native() + ".resume");
    auto sink = receive_tree(r);
    ASSERT_TRUE(sink) << sink.error().to_string();
    deliver(**sink, t, 0, b_end);
    for (int i = 0; i < 2000 && (*sink)->written_bytes() < b_end; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = 5'000'000'000;
    auto ranges = record_with_files(**sink, record, t.index_len, now);
    ASSERT_TRUE(ranges) << "no record claimed the file bytes";
    EXPECT_EQ(*ranges, (RangeList{{0, a_end}}));

    ops.refuse = "\n";
    now += 2'000'000'000;
    for (int i = 0; i < 2000 && ranges != RangeList{{0, b_end}}; ++i) {
        (*sink)->checkpoint(now += 1000);
        auto text = ts::read_file(record);
        if (auto p = parse_tree_resume(std::string(text.begin(), text.end()))) ranges = p->ranges;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(*ranges, (RangeList{{0, b_end}}));
    (*sink)->stop_checkpoints();
}

}  // namespace
}  // namespace vantoro::engine
