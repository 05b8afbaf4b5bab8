// The chunker against a plain byte-at-a-time model of the cut rule: the same
// list whatever the thread count and read size, the forced cut of a file that
// never meets the thresholds, and every way a pass can end early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "delta/chunk_digest.hpp"
#include "delta/cut_scan.hpp"
#include "delta_model.hpp"
#include "vantoro/engine/delta/chunker.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine::delta {
namespace {

using testing::model_chunks;
using testing::random_bytes;
using testing::sha_id;

// Serves a vector through the reader interface from a moving position and can inject short reads,
// interruptions or a hard error. It keeps a reference to the vector, which must therefore outlive
// it. The destructor sets the optional flag, so a test can tell whether the reader was already
// destroyed when the call returned.
class MemoryReader final : public ChunkReader {
  public:
    // The defaults switch every fault off, so a test names only the ones it wants.
    struct Faults {
        size_t max_read = SIZE_MAX;  // short reads
        int interrupt_every = 0;     // every n-th read fails with EINTR first
        size_t fail_at = SIZE_MAX;   // a read at or past this offset fails with EIO
    };
    MemoryReader(const std::vector<uint8_t>& data, Faults faults,
                 std::atomic<bool>* closed = nullptr)
        : data_(data), faults_(faults), closed_(closed) {}
    ~MemoryReader() override {
        if (closed_) *closed_ = true;
    }
    Result<size_t> read(std::span<uint8_t> out) override {
        ++calls_;
        // An interrupted call counts too but leaves the position alone, so a retry gets the same
        // bytes. With 3, calls 3, 6 and 9 fail; with 1 no call would ever succeed.
        if (faults_.interrupt_every && calls_ % faults_.interrupt_every == 0) return fail_os(EINTR);
        // Only the starting position is compared, so a read that begins before the limit may run
        // past it.
        if (pos_ >= faults_.fail_at) return fail_os(EIO);
        size_t n = std::min({out.size(), data_.size() - pos_, faults_.max_read});
        // At the end n is 0, which reports end of file. The copy is skipped because an empty
        // vector's data pointer may be null.
        if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const std::vector<uint8_t>& data_;
    Faults faults_;
    // Atomic because the reader may be destroyed on a thread other than the test's.
    std::atomic<bool>* closed_;
    size_t pos_ = 0;
    int calls_ = 0;
};

Result<ChunkOutcome> chunk_memory(const std::vector<uint8_t>& data, uint32_t T, bool hash,
                                  ChunkerOptions opts = {}, MemoryReader::Faults faults = {},
                                  const StepReport& progress = {}) {
    return chunk_and_hash(std::make_unique<MemoryReader>(data, faults), T, hash, data.size(),
                          progress, opts);
}

void expect_list_invariants(const ChunkList& list) {
    uint64_t sum = 0;
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const uint32_t len = list.entries[i].len;
        EXPECT_GE(len, 1u);
        EXPECT_LE(len, 4ull * list.target);
        // The last chunk ends where the file does, so it alone may be this short. The bound is
        // strict, tighter than the reader's: the first byte that can cut lies after T / 4 skipped
        // ones, so a cut chunk has at least T / 4 + 1 bytes.
        if (i + 1 < list.entries.size()) {
            EXPECT_GT(len, list.target / 4);
        }
        sum += len;
    }
    EXPECT_EQ(sum, list.size);
    auto back = read_chunk_list(write_chunk_list(list));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, list);
}

TEST(Chunker, SameListForAnyThreadCountAndReadSize) {
    constexpr uint32_t T = 65'536;
    // Enough bytes for many chunks, with a stretch of zeros that forces 4T cuts
    // across buffer boundaries in the middle.
    auto data = random_bytes(3 * 1024 * 1024 + 777, 7);
    // A chunk already running when the zeros begin can take fewer than 4T of them, which leaves
    // more than 5T of the 9T and so at least one full 4T chunk.
    std::fill(data.begin() + 1'000'000, data.begin() + 1'000'000 + 9 * T, 0);
    const ChunkList model = model_chunks(data, T);
    ASSERT_GT(model.entries.size(), 20u);
    expect_list_invariants(model);

    uint8_t b3[32];
    vt_b3_hash(data.data(), data.size(), b3);
    const Blake3Hash whole = std::to_array(b3);

    const size_t read_sizes[] = {4'093, T + 3, 1 << 20, kChunkReadBytes};
    const size_t thread_counts[] = {1, 2, 3, 8};
    for (size_t rs : read_sizes) {
        for (size_t n : thread_counts) {
            if (rs < T && n != 1 && n != 8) continue;  // tiny reads are slow; two counts suffice
            // Odd read sizes also ask for the whole-file hash and even ones do not, so both modes
            // run without another loop. The checks below use the same parity test and must change
            // with it.
            auto r = chunk_memory(data, T, rs % 2 == 1, {rs, n});
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->list, model) << "read size " << rs << ", threads " << n;
            if (rs % 2 == 1)
                EXPECT_EQ(r->file_hash, whole);
            else
                EXPECT_FALSE(r->file_hash);
        }
    }
    // Short and interrupted reads change nothing either.
    auto r = chunk_memory(data, T, true, {1 << 20, 4}, {.max_read = 10'007, .interrupt_every = 3});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->list, model);
    EXPECT_EQ(r->file_hash, whole);
}

// The model above shares the engine's gear table, so a wrong table entry would
// pass it. This result comes from chunk_reference.py, which carries its own
// copy of the table and writes the chunk-list bytes itself.
TEST(Chunker, MatchesTheResultComputedOutsideTheCode) {
    const auto data = random_bytes(1 << 20, 1);
    auto out = chunk_memory(data, 65'536, false);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->list.entries.size(), 13u);
    const auto bytes = write_chunk_list(out->list);
    uint8_t digest[32];
    // A digest of the written list pins the target, the total size, every length and id, and the
    // byte layout in one comparison.
    SHA256(bytes.data(), bytes.size(), digest);
    EXPECT_EQ(hex_encode(digest),
              "54911d0b2beb291a5e8825e2a35e0c4369cd75c9ef2586ee3d8efe35b436b72a");
}

TEST(Chunker, LargerTargetMatchesModel) {
    constexpr uint32_t T = 262'144;
    const auto data = random_bytes(5 * 1024 * 1024, 11);
    // At this target the longest chunk, 4T, is exactly one 1 MiB read, so a chunk that does not
    // start on a read's edge can span two.
    auto r = chunk_memory(data, T, false, {1 << 20, 8});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->list, model_chunks(data, T));
    expect_list_invariants(r->list);
}

TEST(Chunker, ZerosCutAtExactlyFourTimesTheTarget) {
    for (uint32_t T : {65'536u, 1'048'576u}) {
        const std::vector<uint8_t> zeros(10ull * T + 5, 0);
        // Reads end at 3T + 1, 6T + 2 and 9T + 3, so the cuts at 4T and 8T fall inside a read and
        // every chunk crosses a read's edge. The ids must still equal those of the contiguous
        // bytes.
        auto r = chunk_memory(zeros, T, false, {3 * T + 1, 2});
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_EQ(r->list.entries.size(), 3u);
        EXPECT_EQ(r->list.entries[0].len, 4 * T);
        EXPECT_EQ(r->list.entries[1].len, 4 * T);
        EXPECT_EQ(r->list.entries[2].len, 2 * T + 5);
        EXPECT_EQ(r->list.entries[0].id, sha_id(zeros.data(), 4 * T));
        EXPECT_EQ(r->list.entries[2].id, sha_id(zeros.data(), 2 * T + 5));
    }
}

TEST(Chunker, SmallAndEmptyFiles) {
    constexpr uint32_t T = 65'536;
    auto empty = chunk_memory({}, T, true);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->list.entries.empty());
    EXPECT_EQ(empty->list.size, 0u);
    uint8_t b3[32];
    vt_b3_hash(nullptr, 0, b3);
    // An empty file still gets a hash when one is asked for: that of zero bytes, not a missing
    // value.
    EXPECT_EQ(empty->file_hash, std::to_array(b3));
    // With no entries only the 20-byte header remains.
    EXPECT_EQ(write_chunk_list(empty->list).size(), 20u);

    // Up to T/4 + 1 bytes always form one chunk, whatever they are.
    for (size_t n : {size_t{1}, size_t{T / 4}, size_t{T / 4 + 1}}) {
        // The earliest possible cut comes after T / 4 + 1 = 16,385 bytes, which is at best the end
        // of the longest file here. Several seeds show that the content does not matter.
        for (uint64_t seed = 0; seed < 4; ++seed) {
            const auto data = random_bytes(n, seed);
            auto r = chunk_memory(data, T, false);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->list.entries.size(), 1u) << n;
            EXPECT_EQ(r->list.entries[0].len, n);
        }
    }
}

TEST(Chunker, RefusesBadTarget) {
    const std::vector<uint8_t> data(100, 1);
    for (uint32_t T : {65'535u, 65'537u, 98'304u, 8'388'608u}) {
        auto r = chunk_memory(data, T, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "a chunk size of " + std::to_string(T) + " bytes is not one this version uses");
    }
}

TEST(Chunker, EndsEarlyWithoutAList) {
    const auto data = random_bytes(4 * 1024 * 1024, 3);
    constexpr uint32_t T = 65'536;

    std::atomic<bool> closed{false};
    int calls = 0;
    auto stopped = chunk_and_hash(
        std::make_unique<MemoryReader>(data, MemoryReader::Faults{}, &closed), T, true, 12345,
        [&](StepKind kind, uint64_t done, uint64_t total) {
            // The total of 12,345 differs from the real 4 MiB on purpose: it shows that the
            // caller's figure is passed through unchanged. Returning false after the first 1 MiB
            // must end the pass with no second report.
            ++calls;
            EXPECT_EQ(kind, StepKind::Compare);
            EXPECT_EQ(done, 1u << 20);
            EXPECT_EQ(total, 12345u);
            return false;
        },
        {1 << 20, 4});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "stopped");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(closed);  // the reader thread has ended and dropped the file

    // Reads of 1 MiB succeed at 0 and 1 MiB, and the one at 2 MiB fails. The bytes already chunked
    // must not come back as a partial list; the caller gets the read error itself.
    auto broken = chunk_memory(data, T, true, {1 << 20, 4}, {.fail_at = 2u << 20});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), Error::os(EIO).to_string());
}

TEST(Chunker, ReportsProgressUpToTheBytesRead) {
    const auto data = random_bytes(2 * 1024 * 1024 + 10, 5);
    std::vector<uint64_t> done;
    auto r =
        chunk_memory(data, 65'536, false, {1 << 20, 2}, {}, [&](StepKind, uint64_t d, uint64_t) {
            done.push_back(d);
            return true;
        });
    ASSERT_TRUE(r);
    // The figures are running totals, one per filled buffer, and the final 10 bytes get their own
    // report.
    EXPECT_EQ(done, (std::vector<uint64_t>{1 << 20, 2 << 20, (2 << 20) + 10}));
}

TEST(Chunker, LentFileStaysOpenHandedOverFileIsClosed) {
    char path[] = "/tmp/vantoro-chunk-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const auto data = random_bytes(300'000, 9);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // The name goes at once but the file lives until its last descriptor closes, so nothing stays
    // in /tmp even if a later assertion ends the test.
    unlink(path);

    // Writing left the offset at the end of the file, so it goes back to the start before the
    // descriptor is read.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    auto lent = chunk_and_hash(lend_file(fd), 65'536, false, data.size(), {});
    ASSERT_TRUE(lent) << lent.error().to_string();
    EXPECT_EQ(lent->list, model_chunks(data, 65'536));
    EXPECT_NE(fcntl(fd, F_GETFD), -1);

    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    auto handed = chunk_and_hash(hand_over_file(fd), 65'536, false, data.size(), {});
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->list, lent->list);
    // A closed descriptor makes fcntl return -1 with EBADF. Nothing may be called between this and
    // the errno check, and no file opened before it, or the number could be in use again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ChunkDigest, ThreadedGroupsKeepPieceOrder) {
    const auto data = random_bytes(1 << 20, 2);
    std::vector<ChunkPiece> pieces;
    std::vector<ChunkId> expect;
    size_t pos = 0;
    // The lengths add up to 1,048,061, below the 1,048,576 bytes available, so indexing stays in
    // bounds even for the empty piece. Very uneven sizes let small pieces finish well before large
    // ones, which would expose results stored in order of completion.
    for (size_t len : {1, 0, 500'000, 3, 7, 100'000, 200'000, 50, 248'000}) {
        // Split each piece between its two ranges so both count.
        const size_t half = len / 3;
        // A length of 1 splits into 0 and 1, and 500,000 into 166,666 and 333,334, so empty first
        // ranges are covered as well.
        pieces.push_back({{&data[pos], half}, {&data[pos + half], len - half}});
        expect.push_back(sha_id(&data[pos], len));
        pos += len;
    }
    EXPECT_EQ(chunk_digest_list(pieces), expect);
    // The nine pieces do not divide evenly among 2, 5 or 8 threads, and 64 is more threads than
    // pieces.
    for (size_t n : {1, 2, 5, 8, 64}) EXPECT_EQ(hash_chunk_pieces(pieces, n), expect) << n;
    EXPECT_TRUE(hash_chunk_pieces({}, 8).empty());
}

}  // namespace
}  // namespace vantoro::engine::delta
