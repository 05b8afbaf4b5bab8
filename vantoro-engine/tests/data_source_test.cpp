/*
 * Checks FileSource against scratch files: which chunks it hands to its lanes, which errors it
 * reports, and which whole-file BLAKE3 it returns at the end. The usual order is open, optionally
 * skip_ranges, start with a block size, take lane readers, poll them for chunks, release them,
 * then finish. SourceFixture writes random bytes to disk and keeps the same bytes in memory, so
 * streamed data and digests can be compared with them. Where it matters how much was read,
 * CountingReads is installed before start and removed after finish.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/blake3_hex.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

using namespace vantoro::engine;
using vantoro::Result;
namespace ts = vantoro::engine::test_support;

namespace {

constexpr uint64_t kSourceBlock = 16;
// 736 blocks of 16 bytes make 11776 bytes, or 11.5 KiB. Files of many chunks stay small, and every
// second chunk edge falls in the middle of a 1 KiB piece of the hash.
constexpr uint64_t kChunkBytes = CHUNK_BLOCKS * kSourceBlock;

using ts::blake3_hex;

struct CountingReads : platform::FileOps {
    // Atomic because reads may come from more than one thread while the test holds the object.
    std::atomic<uint64_t> bytes{0};
    ssize_t pread(int fd, void* buf, size_t n, uint64_t off) override {
        ssize_t r = FileOps::pread(fd, buf, n, off);
        // Failed reads return -1 and reads at the end of the file return 0; neither may change the
        // sum.
        if (r > 0) bytes += static_cast<uint64_t>(r);
        return r;
    }
};

struct Taken {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Polls a lane reader until the stream is exhausted (or fails), copying every
// chunk it gets.
Result<std::vector<Taken>> drain(PositionedReader& lane, uint64_t size,
                                 uint64_t block = kSourceBlock) {
    std::vector<Taken> out;
    for (;;) {
        // An error leaves drain here, and the chunks collected so far are dropped with it.
        auto n = VT_TRY(lane.next_chunk());
        if (n.kind == NextChunk::Kind::Exhausted) return out;
        // None ready is not the end of the stream: another chunk may still come, so the lane waits
        // briefly and asks again.
        if (n.kind == NextChunk::Kind::NoneReady) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        uint64_t off = n.chunk.first_block * block;
        // The last block may be partial. With size 11777 the second chunk has one block of 16
        // bytes from offset 11776, and min(16, 1) leaves the single byte that exists.
        uint64_t len = std::min(n.chunk.block_count * block, size - off);
        Taken t{off, std::vector<uint8_t>(len)};
        // The bytes are copied before the next call to next_chunk, because a lane can read only
        // from the chunk it has in hand.
        VT_TRY(lane.read_chunk_at(off, t.bytes));
        out.push_back(std::move(t));
    }
}

struct SourceFixture {
    ts::ScratchDir dir;
    // Members are initialized in the order they are declared, so dir must stay above path, which
    // is built from it.
    std::filesystem::path path = dir / "data.bin";
    std::vector<uint8_t> data;
    explicit SourceFixture(size_t n, uint64_t seed = 1) : data(ts::random_bytes(n, seed)) {
        ts::write_file(path, data);
    }
    std::unique_ptr<FileSource> open(bool hash, std::optional<CachedHash> cached = {}) {
        auto s = FileSource::open(path, hash, cached);
        EXPECT_TRUE(s);
        return std::move(*s);
    }
};

}  // namespace

TEST(FileSource, NotStartedAndFinished) {
    SourceFixture f(100);
    auto src = f.open(true);
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(src->lane_reader().error().to_string(), "file source not started");
    EXPECT_EQ(src->read_at(0, buf).error().to_string(), "file source not started");
    EXPECT_EQ(src->name(), "data.bin");
    // 420 is 0644 in octal.
    EXPECT_EQ(src->mode(), 420u);
    EXPECT_FALSE(src->is_tree());
    EXPECT_EQ(src->index_len(), 0u);
    ASSERT_TRUE(src->start(kSourceBlock));
    auto lane = src->lane_reader().value();
    // 100 bytes are 7 blocks of 16, far below one chunk, so the lane gets a single chunk.
    ASSERT_EQ(drain(*lane, 100).value().size(), 1u);
    lane.reset();
    EXPECT_EQ(src->finish().value(), blake3_hex(f.data));
    // The first finish hands out the hash. A second one succeeds without a value, and the source
    // then answers as if it had never been started.
    EXPECT_EQ(src->finish().value(), std::nullopt);
    EXPECT_EQ(src->lane_reader().error().to_string(), "file source not started");
}

// Every chunk reaches exactly one of the lanes, in increasing order on each,
// the bytes are the file's, and the whole-file hash is BLAKE3 of the file.
TEST(FileSource, LanesShareOneOrderedChunkStream) {
    for (uint64_t size :
         {uint64_t{0}, uint64_t{1}, kChunkBytes, kChunkBytes + 1, 37 * kChunkBytes + 5}) {
        SourceFixture f(size, size);
        auto src = f.open(true);
        ASSERT_TRUE(src->start(kSourceBlock));
        auto a = src->lane_reader().value();
        auto b = src->lane_reader().value();
        // Declared outside the thread so that the result outlives it; it is read only after the
        // join.
        Result<std::vector<Taken>> got_b;
        std::thread tb([&] { got_b = drain(*b, size); });
        auto got_a = drain(*a, size);
        tb.join();
        ASSERT_TRUE(got_a && got_b);
        std::vector<uint8_t> rebuilt(size);
        uint64_t total = 0;
        for (auto* got : {&*got_a, &*got_b}) {
            uint64_t last = 0;
            for (size_t i = 0; i < got->size(); ++i) {
                const Taken& t = (*got)[i];
                // The first chunk of a lane may be at offset 0, which is not greater than the
                // initial value of last, so the comparison starts with the second.
                if (i) {
                    EXPECT_GT(t.offset, last);
                }
                last = t.offset;
                EXPECT_EQ(t.offset % kChunkBytes, 0u);
                std::copy(t.bytes.begin(), t.bytes.end(), rebuilt.begin() + t.offset);
                total += t.bytes.size();
            }
        }
        // A chunk given to both lanes would still rebuild the right bytes; only the total, which
        // would exceed size, shows it.
        EXPECT_EQ(total, size);
        EXPECT_EQ(rebuilt, f.data);
        a.reset();
        b.reset();
        EXPECT_EQ(src->finish().value(), blake3_hex(f.data)) << size;
    }
}

TEST(FileSource, LastChunkBlockCount) {
    SourceFixture f(kChunkBytes + 1);
    auto src = f.open(false);
    ASSERT_TRUE(src->start(kSourceBlock));
    auto lane = src->lane_reader().value();
    std::vector<ChunkSpan> spans;
    for (;;) {
        auto n = lane->next_chunk().value();
        if (n.kind == NextChunk::Kind::Exhausted) break;
        // A none-ready answer matches neither test and simply leads to another poll.
        if (n.kind == NextChunk::Kind::Chunk) spans.push_back(n.chunk);
    }
    // 11777 bytes are 737 blocks: 736 fill the first chunk and the remaining one, holding a single
    // byte, forms the second.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].first_block, 0u);
    EXPECT_EQ(spans[0].block_count, CHUNK_BLOCKS);
    EXPECT_EQ(spans[1].first_block, CHUNK_BLOCKS);
    EXPECT_EQ(spans[1].block_count, 1u);
    // Exhausted stays exhausted; a none-ready answer gave the chunk back.
    EXPECT_EQ(lane->next_chunk().value().kind, NextChunk::Kind::Exhausted);
    std::vector<uint8_t> one(1);
    EXPECT_EQ(lane->read_chunk_at(0, one).error().to_string(), "no chunk in hand for byte 0");
}

TEST(FileSource, LaneReadErrors) {
    SourceFixture f(3 * kChunkBytes);
    auto src = f.open(false);
    ASSERT_TRUE(src->start(kSourceBlock));
    auto lane = src->lane_reader().value();
    NextChunk n;
    // Stops with the chunk still in hand, which the reads below depend on.
    do n = lane->next_chunk().value();
    while (n.kind != NextChunk::Kind::Chunk);
    const uint64_t off = n.chunk.first_block * kSourceBlock;
    std::vector<uint8_t> buf(kSourceBlock);
    // The last 16 bytes of the chunk end exactly at its edge and are allowed. The next read starts
    // at its last byte and would run 15 bytes past the edge, so it is refused.
    EXPECT_TRUE(lane->read_chunk_at(off + kChunkBytes - kSourceBlock, buf));
    EXPECT_EQ(lane->read_chunk_at(off + kChunkBytes - 1, buf).error().to_string(),
              "byte " + std::to_string(off + kChunkBytes - 1) +
                  " is outside the chunk in hand (file changed during the copy?)");
    ASSERT_TRUE(lane->read_file_at(5, buf));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin() + 5));
    // read_file_at is not bound to the chunk in hand, so the limit here is the end of the file: 4
    // bytes are left, 16 are asked for, and a partial read counts as a failure.
    EXPECT_EQ(lane->read_file_at(3 * kChunkBytes - 4, buf).error().to_string(),
              "read failed at byte " + std::to_string(3 * kChunkBytes - 4) + ": short read");
}

// What the receiver holds is not sent; whether it is read depends on hashing.
TEST(FileSource, SkipRangesAndHashing) {
    const uint64_t size = 4 * kChunkBytes + 100;
    // Chunk 1 wholly covered; chunk 3 covered but for its last byte.
    const RangeList have{{kChunkBytes, 2 * kChunkBytes}, {3 * kChunkBytes, 4 * kChunkBytes - 1}};
    SourceFixture f(size);
    struct Case {
        bool hash;
        bool known;
        bool expect_read_covered;
    };
    for (Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
        std::optional<CachedHash> cached;
        // The stamp matches the file, so the hash is accepted. It is plainly not the file's
        // digest, so getting it back from finish shows that nothing was computed in its place.
        if (c.known) cached = CachedHash{*file_stamp(f.path), "feed"};
        auto src = f.open(c.hash, cached);
        EXPECT_EQ(src->known_blake3().has_value(), c.known);
        src->skip_ranges(have);
        src->skip_ranges({});  // an empty list leaves the earlier one in force
        CountingReads reads;
        platform::install_file_ops(&reads);
        ASSERT_TRUE(src->start(kSourceBlock));
        auto lane = src->lane_reader().value();
        auto got = drain(*lane, size).value();
        lane.reset();
        // Finishing may still read for the hash, so the counter stays installed until it returns,
        // and is removed before reads goes out of scope.
        auto hash = src->finish().value();
        platform::install_file_ops(nullptr);
        std::vector<uint64_t> offsets;
        for (auto& t : got) offsets.push_back(t.offset);
        EXPECT_EQ(offsets,
                  (std::vector<uint64_t>{0, 2 * kChunkBytes, 3 * kChunkBytes, 4 * kChunkBytes}));
        // The file has 47204 bytes. A covered chunk is read only when a hash must be computed;
        // otherwise 47204 - 11776 = 35428 bytes are read.
        EXPECT_EQ(reads.bytes.load(), c.expect_read_covered ? size : size - kChunkBytes);
        const std::optional<std::string> want = !c.hash   ? std::nullopt
                                                : c.known ? std::optional<std::string>("feed")
                                                          : blake3_hex(f.data);
        EXPECT_EQ(hash, want);
    }
}

TEST(FileSource, ReadAtTakesChunksInOrder) {
    SourceFixture f(3 * kChunkBytes);
    auto src = f.open(true);
    ASSERT_TRUE(src->start(kSourceBlock));
    std::vector<uint8_t> buf(kSourceBlock);
    // False means not ready yet, true means buf is filled, and an error ends the wait. The loop
    // therefore stops on success or failure, and the assertion after it tells them apart.
    Result<bool> r = false;
    while ((r = src->read_at(kChunkBytes + 3, buf)) && !*r) std::this_thread::yield();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.data.begin() + kChunkBytes + 3));
    // Going back is not possible: later chunks are given up until the end.
    while ((r = src->read_at(0, buf)) && !*r) std::this_thread::yield();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "file ended early (was it changed during the copy?)");
}

TEST(FileSource, FileThatShrankEndsTheStreamWithTheReadError) {
    SourceFixture f(5 * kChunkBytes);
    auto file = std::make_shared<platform::File>(ts::open_rw(f.path));
    ASSERT_EQ(::ftruncate(file->fd(), 3 * kChunkBytes + 10), 0);
    // The constructor takes the size as given, so the source still expects 58880 bytes while the
    // file now has 35338. Chunk 3 starts at 35328 and finds only 10 bytes.
    FileSource src(f.path, file, 5 * kChunkBytes, 0, std::nullopt, 420, true, std::nullopt);
    ASSERT_TRUE(src.start(kSourceBlock));
    auto lane = src.lane_reader().value();
    std::vector<uint64_t> offsets;
    Result<NextChunk> n{NextChunk{}};
    while ((n = lane->next_chunk()) && n->kind != NextChunk::Kind::Exhausted)
        if (n->kind == NextChunk::Kind::Chunk)
            offsets.push_back(n->chunk.first_block * kSourceBlock);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(),
              "read failed at byte " + std::to_string(3 * kChunkBytes) + ": short read");
    // The chunks that lie wholly within the shortened file are delivered before the error.
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, kChunkBytes, 2 * kChunkBytes}));
    lane.reset();
    // A stream that broke off gives no hash, but finish itself does not fail.
    EXPECT_EQ(src.finish().value(), std::nullopt);
}

// The known hash stands only for the exact nanosecond stamp: a same-size
// change within the same second is read and hashed again.
TEST(FileSource, KnownHashKeyedOnTheNanosecondStamp) {
    SourceFixture f(1000);
    // UTIME_OMIT leaves the access time alone; the modification time becomes a quarter of a second
    // past a whole second.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
    const Stamp now{1000, 1700000000250000000ull};
    EXPECT_EQ(file_stamp(f.path), now);
    EXPECT_EQ(f.open(true, CachedHash{now, "h"})->known_blake3(), "h");
    Stamp same_second = now;
    same_second.modifiedNs += 1;
    EXPECT_FALSE(f.open(true, CachedHash{same_second, "h"})->known_blake3());
    Stamp other_size = now;
    other_size.size += 1;
    EXPECT_FALSE(f.open(true, CachedHash{other_size, "h"})->known_blake3());
    // mtime is in whole seconds, so the quarter second is dropped here although the stamp keeps
    // it.
    EXPECT_EQ(f.open(true)->mtime(), 1700000000);
}

// Only a regular file has a stamp: a link to one has none, dangling or not.
TEST(FileStamp, OnlyARegularFileHasOne) {
    SourceFixture f(10);
    namespace fs = std::filesystem;
    fs::create_symlink(f.path, f.dir / "link");
    fs::create_symlink(f.dir / "gone", f.dir / "dangling");
    fs::create_directory(f.dir / "folder");
    fs::create_directory_symlink(f.dir / "folder", f.dir / "folder-link");
    EXPECT_EQ(file_stamp(f.path)->size, 10u);
    for (const char* name : {"link", "dangling", "folder", "folder-link", "missing"})
        EXPECT_EQ(file_stamp(f.dir / name), std::nullopt) << name;
}

TEST(FileSource, NamesAndTimes) {
    SourceFixture f(10);
    struct timespec half[2] = {{0, UTIME_OMIT}, {0, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), half, 0), 0);
    EXPECT_EQ(f.open(false)->mtime(), 0);
    // The nanoseconds count forward from the second, so this is -1 + 0.5, half a second before the
    // epoch. Rounding toward zero would give 0, the same as the case above, but such a time must
    // yield no value.
    struct timespec before[2] = {{0, UTIME_OMIT}, {-1, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), before, 0), 0);
    EXPECT_EQ(f.open(false)->mtime(), std::nullopt);
    EXPECT_EQ(file_stamp(f.path), std::nullopt);
    auto file = std::make_shared<platform::File>();
    for (const char* p : {"/", "/a/..", ""})
        EXPECT_EQ(FileSource(p, file, 0, 0, {}, 420, false, {}).name(), "file") << p;
    EXPECT_EQ(FileSource("/in/x.bin/", file, 0, 0, {}, 420, false, {}).name(), "x.bin");
    // 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(FileSource("/in/b\xffz", file, 0, 0, {}, 420, false, {}).name(), "b\xEF\xBF\xBDz");
}

// Finishing while chunks are still queued (the receiver already held the
// rest) and while a lane reader that will take nothing more is still alive:
// the digest still covers the whole file, and finishing does not wait on the
// idle lane.
TEST(FileSource, EarlyFinishHashesTheWholeFile) {
    SourceFixture f(60 * kChunkBytes + 5);
    auto src = f.open(true);
    ASSERT_TRUE(src->start(kSourceBlock));
    // Kept alive on purpose through finish, without ever asking for a chunk.
    auto idle_lane = src->lane_reader().value();
    std::vector<uint8_t> buf(10);
    Result<bool> r{false};
    while ((r = src->read_at(0, buf)) && !*r) std::this_thread::yield();
    ASSERT_TRUE(r);
    // Only 10 bytes of the first of 61 chunks were asked for, yet the digest must cover all 706565
    // bytes.
    EXPECT_EQ(src->finish().value(), blake3_hex(f.data));
}

// The item's hash is put together from subtrees that the readers hash and
// the 1 KiB pieces that chunk edges cut; sizes and chunk lengths on either
// side of those edges, a chunk shorter than a piece included. A file longer
// than one chunk is read once, never read back for its hash.
TEST(FileSource, HashAcrossChunkEdges) {
    struct Case {
        uint64_t block;
        uint64_t size;
    };
    const uint64_t chunk = kChunkBytes;  // 11.5 KiB
    // With blocks of 1 byte a chunk is 736 bytes, so a 1 KiB piece needs bytes from more than one
    // chunk. The last case has 17 chunks of 1048064 bytes and a tail of 4097.
    for (Case c :
         {Case{kSourceBlock, 0}, Case{kSourceBlock, 1}, Case{kSourceBlock, 1024},
          Case{kSourceBlock, 1025}, Case{kSourceBlock, 4096}, Case{kSourceBlock, chunk - 1},
          Case{kSourceBlock, chunk}, Case{kSourceBlock, chunk + 1}, Case{kSourceBlock, 2 * chunk},
          Case{kSourceBlock, 2 * chunk + 1}, Case{kSourceBlock, 9 * chunk + 700},
          Case{1, 736 * 3 + 5}, Case{1, 64 * 1024}, Case{3, 40 * 1024 + 17},
          // Real blocks: chunks read in stretches, into large pages.
          Case{1424, 17 * 736 * 1424 + 4097}}) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", size " + std::to_string(c.size));
        SourceFixture f(c.size, c.size + 7);
        auto src = f.open(true);
        CountingReads reads;
        platform::install_file_ops(&reads);
        ASSERT_TRUE(src->start(c.block));
        auto lane = src->lane_reader().value();
        (void)drain(*lane, c.size, c.block).value();
        lane.reset();
        auto hash = src->finish().value();
        platform::install_file_ops(nullptr);
        EXPECT_EQ(hash, blake3_hex(f.data));
        // The read count is checked only past one chunk: with blocks of 16, size 11776 is exempt
        // and 11777 is not.
        if (c.size > CHUNK_BLOCKS * c.block) {
            EXPECT_EQ(reads.bytes.load(), c.size);
        }
    }
}
