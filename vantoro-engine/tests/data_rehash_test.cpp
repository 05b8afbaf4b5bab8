/*
 * Pins how rehash work is cut and ordered, then runs real copies between two scratch files. Queues
 * are built back to front, so a worker popping from the end moves forward through the file. The
 * copy test compares target bytes with the old file and checks the error when the old file runs
 * out.
 */
#include <gtest/gtest.h>

#include "data/rehash.hpp"
#include "support/fault_ops.hpp"
#include "support/scratch.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;

namespace {
constexpr uint64_t MiB = 1 << 20;
}

TEST(Rehash, JobsAreCutAt16MiBAndTakenInFileOrder) {
    // Cuts fall on multiples of 16 MiB in the file, not 16 MiB from the range's start: 10-40 MiB
    // becomes 10-16, 16-32 and 32-40.
    EXPECT_EQ(split_job_ranges({{10 * MiB, 40 * MiB}}),
              (RangeList{{32 * MiB, 40 * MiB}, {16 * MiB, 32 * MiB}, {10 * MiB, 16 * MiB}}));
    // Hash jobs for what is held, copy jobs for the runs, mixed by position.
    auto q =
        build_rehash_queue({{0, 16 * MiB}, {20 * MiB, 32 * MiB}}, {{16 * MiB, 100, 4 * MiB}}, true);
    ASSERT_EQ(q.size(), 3u);
    // A job without an old-file offset only hashes bytes already in place; one with an offset
    // copies from there.
    EXPECT_EQ(q[2], (RehashJob{std::nullopt, 0, 16 * MiB}));
    EXPECT_EQ(q[1], (RehashJob{100, 16 * MiB, 20 * MiB}));
    EXPECT_EQ(q[0], (RehashJob{std::nullopt, 20 * MiB, 32 * MiB}));
    // Copy jobs keep their old-file offsets in step across a cut.
    auto copies = build_rehash_queue({{0, 20 * MiB}}, {{10 * MiB, 7, 10 * MiB}}, false);
    // The run starts at 10 MiB and is cut at 16 MiB, so its second job reads 6 MiB further into
    // the old file, at 7 + 6 MiB.
    EXPECT_EQ(copies,
              (std::vector<RehashJob>{{7 + 6 * MiB, 16 * MiB, 20 * MiB}, {7, 10 * MiB, 16 * MiB}}));
}

TEST(Rehash, HttpsCopyOfRuns) {
    ts::ScratchDir dir;
    const auto old_bytes = ts::random_bytes(12 * MiB, 1);
    ts::write_file(dir / "old", old_bytes);
    ts::write_file(dir / "new", std::vector<uint8_t>(11 * MiB));
    auto old_file = std::make_shared<platform::File>(ts::open_rw(dir / "old"));
    auto target = std::make_shared<platform::File>(ts::open_rw(dir / "new"));
    // Fields are target offset, old-file offset and length. The odd offsets keep source and target
    // out of alignment.
    const std::vector<Reuse> runs{{0, 1 * MiB + 3, 10 * MiB}, {10 * MiB + 5, 0, 100}};
    ASSERT_TRUE(copy_reuse_runs(old_file, target, runs, dir / "new"));
    const auto got = ts::read_file(dir / "new");
    for (const Reuse& r : runs)
        EXPECT_TRUE(
            std::equal(got.begin() + r.at, got.begin() + r.at + r.len, old_bytes.begin() + r.from));
    // The old file ends inside a run.
    auto r = copy_reuse_runs(old_file, target, {{0, 11 * MiB, 2 * MiB}}, dir / "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot copy into " + (dir / "new").string() + ": short read");
}
