#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "platform/prefault.hpp"
#include "support/eventually.hpp"
#include "vantoro/engine/data/write_path.hpp"

using namespace vantoro::engine;
using namespace vantoro;

namespace {

// A write path without a write thread: the test reads the write channel.
struct WritePathFixture {
    Receiver<WriteMessage> written;
    Sender<WriteBuffer> free_list;
    std::shared_ptr<WriterShared> shared;
    WritePathFixture() {
        auto [wtx, wrx] = unbounded_channel<WriteMessage>();
        auto [ftx, frx] = unbounded_channel<WriteBuffer>();
        written = std::move(wrx);
        free_list = std::move(ftx);
        shared =
            std::make_shared<WriterShared>(std::move(wtx), std::move(frx), "/in/.a.vantoro-part");
    }
    // The buffers handed to the write thread so far, as (start, length).
    std::vector<std::pair<uint64_t, size_t>> handed() {
        std::vector<std::pair<uint64_t, size_t>> out;
        WriteMessage m;
        while (written.try_recv(m) == RecvStatus::Ok) out.push_back({m->start, m->bytes.size()});
        return out;
    }
};

std::vector<uint8_t> piece(size_t n) {
    return std::vector<uint8_t>(n, 7);
}

}  // namespace

TEST(WritePath, CoalescesAFullMebibyteThenStartsAnew) {
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    ASSERT_TRUE(w.queue_block_write(0, piece(WRITE_BUFFER_BYTES - 1424)));
    ASSERT_TRUE(w.queue_block_write(WRITE_BUFFER_BYTES - 1424, piece(1424)));  // exactly 1 MiB
    EXPECT_TRUE(f.handed().empty());
    ASSERT_TRUE(w.queue_block_write(WRITE_BUFFER_BYTES, piece(10)));
    EXPECT_EQ(f.handed(), (std::vector<std::pair<uint64_t, size_t>>{{0, WRITE_BUFFER_BYTES}}));
    // A piece longer than 1 MiB gets a buffer of its own.
    ASSERT_TRUE(w.queue_block_write(WRITE_BUFFER_BYTES + 10, piece(WRITE_BUFFER_BYTES + 5)));
    ASSERT_TRUE(w.queue_block_write(2 * WRITE_BUFFER_BYTES + 15, piece(1)));
    EXPECT_EQ(f.handed(),
              (std::vector<std::pair<uint64_t, size_t>>{
                  {WRITE_BUFFER_BYTES, 10}, {WRITE_BUFFER_BYTES + 10, WRITE_BUFFER_BYTES + 5}}));
    ASSERT_TRUE(w.flush_block_writes());
    EXPECT_EQ(f.handed().size(), 1u);
    ASSERT_TRUE(w.flush_block_writes());  // nothing held: nothing sent
    EXPECT_TRUE(f.handed().empty());
}

// Buffers of a large item share large pages: each keeps its own bytes, one
// that must grow past 1 MiB moves out of its half, and all are freed.
TEST(WritePath, BuffersInLargePagesKeepTheirBytesAndGrow) {
    WritePathFixture f;
    f.shared->large_pages = true;
    QueuedBlockWriter w(f.shared);
    const size_t sizes[] = {WRITE_BUFFER_BYTES, WRITE_BUFFER_BYTES, WRITE_BUFFER_BYTES + 5, 10};
    uint64_t at = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_TRUE(w.queue_block_write(at, std::vector<uint8_t>(sizes[i], uint8_t(i + 1))));
        at += sizes[i];
    }
    ASSERT_TRUE(w.flush_block_writes());
    std::vector<WriteBuffer> got;
    WriteMessage m;
    while (f.written.try_recv(m) == RecvStatus::Ok) got.push_back(std::move(*m));
    ASSERT_EQ(got.size(), std::size(sizes));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes.size(), sizes[i]);
        EXPECT_TRUE(std::all_of(got[i].bytes.begin(), got[i].bytes.end(),
                                [&](uint8_t v) { return v == i + 1; }))
            << "buffer " << i;
    }
}

// Pieces that fill a buffer to its last byte, start a fresh one, are empty,
// need a buffer larger than 1 MiB, or are resent below the forward edge: every
// buffer handed on holds exactly the file's bytes from its start.
TEST(WritePath, BuffersHoldTheBytesOfTheirPiecesAtEveryEdge) {
    std::vector<uint8_t> file(3 * WRITE_BUFFER_BYTES);
    std::mt19937 rng(5);
    std::generate(file.begin(), file.end(), [&] { return static_cast<uint8_t>(rng()); });
    const auto at = [&](uint64_t offset, size_t len) {
        return std::span<const uint8_t>(file).subspan(offset, len);
    };
    constexpr uint64_t M = WRITE_BUFFER_BYTES;
    const std::pair<uint64_t, size_t> pieces[] = {
        {0, M - 1001},         // a fresh buffer
        {M - 1001, 1},         // appended
        {M - 1000, 1000},      // appended up to the buffer's last byte
        {M, 0},                // nothing
        {M, 1},                // does not fit: a fresh buffer
        {M + 1, 3},            // appended at an odd offset
        {M + 4, M + 7},        // larger than a buffer: one of its own
        {17, 1424},            // resent below the forward edge: the second buffer
        {17 + 1424, 5},        // continues the second buffer
        {2 * M + 11, M - 11},  // follows the large one, which has no room: fresh
    };
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    for (auto [offset, len] : pieces) ASSERT_TRUE(w.queue_block_write(offset, at(offset, len)));
    ASSERT_TRUE(w.flush_block_writes());
    std::vector<std::pair<uint64_t, size_t>> got;
    WriteMessage m;
    while (f.written.try_recv(m) == RecvStatus::Ok) {
        got.push_back({m->start, m->bytes.size()});
        const auto want = at(m->start, m->bytes.size());
        EXPECT_TRUE(std::equal(m->bytes.begin(), m->bytes.end(), want.begin(), want.end()))
            << "buffer at " << m->start;
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, size_t>>{
                       {0, M}, {M, 4}, {M + 4, M + 7}, {2 * M + 11, M - 11}, {17, 1429}}));
}

TEST(WritePath, ResentBlocksGoToTheSecondBuffer) {
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    ASSERT_TRUE(w.queue_block_write(0, piece(1424)));
    ASSERT_TRUE(w.queue_block_write(1424, piece(1424)));
    ASSERT_TRUE(w.queue_block_write(0, piece(1424)));     // below the forward edge
    ASSERT_TRUE(w.queue_block_write(1424, piece(1424)));  // continues the second buffer
    ASSERT_TRUE(w.queue_block_write(2848, piece(1424)));  // continues the first buffer
    EXPECT_TRUE(f.handed().empty());
    ASSERT_TRUE(w.queue_block_write(10 * 1424, piece(1424)));  // a gap displaces the first
    EXPECT_EQ(f.handed(), (std::vector<std::pair<uint64_t, size_t>>{{0, 3 * 1424}}));
    ASSERT_TRUE(w.flush_block_writes());
    EXPECT_EQ(f.handed(),
              (std::vector<std::pair<uint64_t, size_t>>{{10 * 1424, 1424}, {0, 2 * 1424}}));
}

// Room is lent only where a block continues a buffer and fits; dropped room
// leaves the buffer as it was, kept room is written with the buffer.
TEST(WritePath, RoomAtTheEndOfABufferIsKeptOrGivenBack) {
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    EXPECT_TRUE(w.room_at(0, 1424).empty());  // no buffer yet: the block is copied
    ASSERT_TRUE(w.queue_block_write(0, piece(1424)));
    EXPECT_TRUE(w.room_at(5 * 1424, 1424).empty());            // not where a buffer ends
    EXPECT_TRUE(w.room_at(1424, WRITE_BUFFER_BYTES).empty());  // would pass 1 MiB

    auto room = w.room_at(1424, 1424);
    ASSERT_EQ(room.size(), 1424u);
    std::fill(room.begin(), room.end(), 0xD1);
    w.drop_room();
    room = w.room_at(1424, 1424);  // the same place again
    ASSERT_EQ(room.size(), 1424u);
    std::fill(room.begin(), room.end(), 0x22);
    w.keep_room();
    ASSERT_TRUE(w.queue_block_write(2848, piece(10)));  // follows the kept bytes

    ASSERT_TRUE(w.flush_block_writes());
    WriteMessage m;
    ASSERT_EQ(f.written.try_recv(m), RecvStatus::Ok);
    ASSERT_EQ(m->start, 0u);
    ASSERT_EQ(m->bytes.size(), 2848u + 10);
    EXPECT_TRUE(
        std::all_of(m->bytes.begin(), m->bytes.begin() + 1424, [](uint8_t b) { return b == 7; }));
    EXPECT_TRUE(std::all_of(m->bytes.begin() + 1424, m->bytes.begin() + 2848,
                            [](uint8_t b) { return b == 0x22; }));
    EXPECT_TRUE(
        std::all_of(m->bytes.begin() + 2848, m->bytes.end(), [](uint8_t b) { return b == 7; }));
}

TEST(WritePath, StoredFailureReachesTheNextPieceThatNeedsABuffer) {
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    ASSERT_TRUE(w.queue_block_write(0, piece(100)));
    f.shared->store_error(Error::os(ENOSPC).context("write failed at byte 0"));
    EXPECT_TRUE(w.queue_block_write(100, piece(100)));  // extends a buffer: still taken
    auto r = w.queue_block_write(5000, piece(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "/in/.a.vantoro-part: write failed at byte 0: No space left on device (os error 28)");
    EXPECT_EQ(r.error().os_code(), ENOSPC);
}

TEST(WritePath, HandOffToAStoppedWriter) {
    WritePathFixture f;
    QueuedBlockWriter w(f.shared);
    ASSERT_TRUE(w.queue_block_write(0, piece(100)));
    f.written.reset();
    EXPECT_EQ(w.flush_block_writes().error().to_string(), "writer stopped");
    ASSERT_TRUE(w.queue_block_write(0, piece(100)));
    f.shared->store_error(Error("boom"));
    EXPECT_EQ(w.flush_block_writes().error().to_string(), "/in/.a.vantoro-part: boom");
}

TEST(WritePath, BufferLimitWaitsThenGivesUp) {
    WritePathFixture f;
    f.shared->limit = 3;
    f.shared->free_wait = std::chrono::milliseconds(50);
    QueuedBlockWriter w(f.shared);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(w.queue_block_write(i * 10000, piece(10)));
    // Three buffers exist (two handed off, one held); a fourth is not made.
    auto r = w.queue_block_write(90000, piece(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the disk did not accept data for 30 s");
    // A buffer that comes back is taken instead.
    WriteBuffer back;
    back.bytes.reserve(WRITE_BUFFER_BYTES);
    f.free_list.send(std::move(back));
    EXPECT_TRUE(w.queue_block_write(90000, piece(10)));
    EXPECT_EQ(f.shared->made.load(), 3u);
}

// A handle waiting at the limit when the write thread fails reports the
// failure, not a wait for the disk.
TEST(WritePath, WaitEndedByAFailedWriterReportsItsFailure) {
    WritePathFixture f;
    f.shared->limit = 1;
    QueuedBlockWriter w(f.shared);
    ASSERT_TRUE(w.queue_block_write(0, piece(10)));
    std::thread writer_dies([&] {
        // Only once the handle waits for a buffer.
        ASSERT_TRUE(test_time::eventually([&] { return f.shared->free_waits.load() >= 1; }));
        f.shared->store_error(Error::os(ENOSPC).context("write failed at byte 0"));
        f.free_list.reset();
    });
    auto r = w.queue_block_write(90000, piece(10));
    writer_dies.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "/in/.a.vantoro-part: write failed at byte 0: No space left on device (os error 28)");
}

// Handed-off bytes the writers have not taken are bounded: the handle that
// would pass the bound waits, and goes on as soon as a writer takes a buffer.
TEST(WritePath, HandOffWaitsWhileTheWritersAreBehind) {
    WritePathFixture f;
    f.shared->queue_limit = 20;
    QueuedBlockWriter w(f.shared);
    // Each piece starts a buffer and displaces the one before: two fit.
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(w.queue_block_write(i * 10000, piece(10)));
    std::thread lane([&] { EXPECT_TRUE(w.queue_block_write(30000, piece(10))); });
    ASSERT_TRUE(test_time::eventually([&] { return f.shared->queue_waits.load() >= 1; }));
    EXPECT_EQ(f.written.size(), 2u);
    // A writer takes one; the third may wait beside the second.
    WriteMessage m;
    ASSERT_EQ(f.written.try_recv(m), RecvStatus::Ok);
    f.shared->leave_queue(m->bytes.size());
    lane.join();
    EXPECT_EQ(f.handed(), (std::vector<std::pair<uint64_t, size_t>>{{10000, 10}, {20000, 10}}));
    f.shared->leave_queue(20);
    // A buffer larger than the bound may still wait alone.
    f.shared->free_wait = std::chrono::milliseconds(50);
    ASSERT_TRUE(w.queue_block_write(40000, piece(30)));  // hands the one at 30000 on
    ASSERT_EQ(f.written.try_recv(m), RecvStatus::Ok);
    f.shared->leave_queue(m->bytes.size());
    ASSERT_TRUE(w.queue_block_write(90000, piece(1)));
    EXPECT_EQ(f.handed(), (std::vector<std::pair<uint64_t, size_t>>{{40000, 30}}));
}

// Room a writer makes reaches every waiting handle it fits, though the
// writers wake one waiting handle at a time.
TEST(WritePath, RoomForSeveralLetsSeveralWaitingHandlesOn) {
    WritePathFixture f;
    f.shared->queue_limit = 30;
    ASSERT_TRUE(f.shared->enter_queue(30));
    std::atomic<int> entered{0};
    std::vector<std::thread> lanes;
    for (int i = 0; i < 3; ++i)
        lanes.emplace_back([&] {
            if (f.shared->enter_queue(10)) entered.fetch_add(1);
        });
    ASSERT_TRUE(test_time::eventually([&] { return f.shared->queue_waits.load() == 3; }));
    f.shared->leave_queue(30);
    const bool all_in = test_time::eventually([&] { return entered.load() == 3; });
    // Ends the waits of any handle left behind.
    f.shared->store_error(Error("stop"));
    for (auto& t : lanes) t.join();
    EXPECT_TRUE(all_in);
    EXPECT_EQ(entered.load(), 3);
}

// A wait for the writers ends in the failure a writer stored, or after the
// handle's wait for the disk with that message.
TEST(WritePath, HandOffWaitEndsInFailure) {
    for (const bool writer_fails : {true, false}) {
        SCOPED_TRACE(writer_fails ? "writer fails" : "disk stalls");
        WritePathFixture f;
        f.shared->queue_limit = 10;
        f.shared->free_wait = std::chrono::milliseconds(writer_fails ? 60000 : 50);
        QueuedBlockWriter w(f.shared);
        ASSERT_TRUE(w.queue_block_write(0, piece(10)));
        ASSERT_TRUE(w.queue_block_write(10000, piece(10)));  // the first waits for the writers
        std::thread writer_dies([&] {
            if (!writer_fails) return;
            ASSERT_TRUE(test_time::eventually([&] { return f.shared->queue_waits.load() >= 1; }));
            f.shared->store_error(Error::os(ENOSPC).context("write failed at byte 0"));
        });
        auto r = w.queue_block_write(20000, piece(10));
        writer_dies.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  writer_fails ? "/in/.a.vantoro-part: write failed at byte 0: No space left on "
                                 "device (os error 28)"
                               : "the disk did not accept data for 30 s");
    }
}

namespace {
long thread_minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}
}  // namespace

// A buffer made for a sink that fills whole buffers is mapped when it is
// made: the lane filling it block by block takes (almost) no page faults,
// where it would otherwise take one per 4 KiB page.
TEST(WritePath, AFreshBufferIsMappedBeforeTheLaneFillsIt) {
    std::vector<uint8_t> probe(1 << 20);
    if (!platform::prefault_for_writing(probe.data(), probe.size()))
        GTEST_SKIP() << "the system does not map memory ahead";
    WritePathFixture f;
    f.shared->prefault = WRITE_BUFFER_BYTES;
    QueuedBlockWriter w(f.shared);
    const auto block = piece(1424);
    ASSERT_TRUE(w.queue_block_write(0, block));  // makes the buffer
    const long before = thread_minor_faults();
    for (uint64_t off = 1424; off + 1424 <= WRITE_BUFFER_BYTES; off += 1424)
        ASSERT_TRUE(w.queue_block_write(off, block));
    // 256 pages; a sanitizer's shadow memory may add a few dozen faults.
    EXPECT_LT(thread_minor_faults() - before, 64);
    ASSERT_TRUE(w.flush_block_writes());
    ASSERT_EQ(f.handed().size(), 1u);
}

TEST(ReceivedSet, PrefixAndGaps) {
    ReceivedSet s;
    for (auto [a, b] :
         std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {20, 30}, {20, 25}, {10, 20}})
        s.insert(a, b);
    EXPECT_EQ(s.prefix(), 30u);
    EXPECT_TRUE(s.above_empty());
    s.insert(5, 8);
    EXPECT_EQ(s.range_list(), (RangeList{{0, 30}}));
    s.insert(40, 50);
    s.insert(45, 60);
    s.insert(60, 70);
    EXPECT_EQ(s.range_list(), (RangeList{{0, 30}, {40, 70}}));
}

// Ranges arriving in any order, touching, overlapping, inside others or
// repeated: the set always lists exactly the bytes a plain bitmap holds.
TEST(ReceivedSet, AgreesWithABitmapWhateverTheOrder) {
    constexpr uint64_t kSpan = 3000;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 rng(seed);
        ReceivedSet s;
        std::vector<bool> have(kSpan, false);
        for (int i = 0; i < 300; ++i) {
            // Runs of neighbouring pieces, as a lane's blocks come, and
            // scattered pieces of any length.
            const uint64_t a = rng() % kSpan;
            const uint64_t len = (i % 3 == 0) ? rng() % 200 : 1 + rng() % 16;
            const uint64_t b = std::min(kSpan, a + len);
            s.insert(a, b);
            for (uint64_t x = a; x < b; ++x) have[x] = true;
            RangeList want;
            for (uint64_t x = 0; x < kSpan; ++x) {
                if (!have[x]) continue;
                if (!want.empty() && want.back().end == x) {
                    ++want.back().end;
                } else {
                    want.push_back({x, x + 1});
                }
            }
            ASSERT_EQ(s.range_list(), want) << "seed " << seed << " step " << i;
            const uint64_t prefix = want.empty() || want[0].start != 0 ? 0 : want[0].end;
            ASSERT_EQ(s.prefix(), prefix) << "seed " << seed << " step " << i;
        }
    }
}
