/*
 * Compares two ways of hashing a file with BLAKE3, one reading through a buffer and one sharing
 * subtrees among threads, against the b3sum helper. The sizes are picked to end on, just past or
 * between the points where the work is split. A file that cannot be read, or a progress callback
 * that asks to stop, gives nullopt.
 */
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "vantoro/receive/blake3_file.hpp"

using namespace vantoro::engine::test_support;
using vantoro::receive::blake3_file_hex;
using vantoro::receive::blake3_file_hex_on_threads;

TEST(Blake3FileHex, MatchesB3sumAcrossBufferBoundaries) {
    ScratchDir dir;
    // Empty, one byte, and one beyond the 16 MiB reading buffer.
    for (size_t size : {size_t{0}, size_t{1}, (size_t{16} << 20) + 3}) {
        auto path = dir / ("f" + std::to_string(size));
        write_file(path, random_bytes(size, size));
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        auto hex = blake3_file_hex(path, [&](uint64_t done, uint64_t total) {
            calls.emplace_back(done, total);
            return true;
        });
        ASSERT_TRUE(hex) << size;
        EXPECT_EQ(*hex, b3sum(path)) << size;
        if (size == 0) {
            // An empty file reports no progress, so a caller cannot count on a final call.
            EXPECT_TRUE(calls.empty());
            // A literal digest, so the empty case does not rest on the helper alone.
            EXPECT_EQ(*hex, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
        } else {
            ASSERT_FALSE(calls.empty());
            // The last call reports the work as complete, with done equal to total.
            EXPECT_EQ(calls.back(), std::make_pair(uint64_t{size}, uint64_t{size}));
        }
    }
}

TEST(Blake3FileHex, NothingForAMissingFileOrAStop) {
    ScratchDir dir;
    EXPECT_EQ(blake3_file_hex(dir / "missing"), std::nullopt);
    EXPECT_EQ(blake3_file_hex(dir.path()), std::nullopt);  // a folder cannot be read
    auto path = dir / "f";
    write_file(path, random_bytes(100, 1));
    // The file is readable; it is the callback's false that ends the hashing without a result.
    EXPECT_EQ(blake3_file_hex(path, [](uint64_t, uint64_t) { return false; }), std::nullopt);
}

TEST(Blake3FileHexOnThreads, MatchesB3sumWhereverTheSubtreesEnd) {
    ScratchDir dir;
    // With 4 KiB subtrees: within one, exactly two, a byte into the next, an
    // odd tail of chunks, and many with a tail shorter than a chunk.
    for (size_t size : {size_t{0}, size_t{4096}, size_t{8192}, size_t{8193},
                        size_t{3 * 4096 + 1024}, (size_t{1} << 20) + 123}) {
        auto path = dir / ("f" + std::to_string(size));
        write_file(path, random_bytes(size, size + 7));
        // The digest must not depend on how many threads share the subtrees.
        for (size_t threads : {size_t{1}, size_t{3}}) {
            auto hex = blake3_file_hex_on_threads(path, threads, 4096);
            ASSERT_TRUE(hex) << size;
            EXPECT_EQ(*hex, b3sum(path)) << size << " on " << threads;
        }
    }
    EXPECT_EQ(blake3_file_hex_on_threads(dir / "missing", 4), std::nullopt);
}
