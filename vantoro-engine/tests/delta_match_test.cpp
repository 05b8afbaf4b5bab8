// Chunk matching: first occurrences win, runs join only when they continue on
// both sides, and no more than 40 spans survive. Also the old file's time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/scratch.hpp"
#include "vantoro/engine/data/stamp.hpp"
#include "vantoro/engine/delta/match.hpp"

namespace vantoro::engine::delta {
namespace {

// Builds chunk lists from made-up ids and lengths, passes them to match_chunks and compares the
// runs, each written as {offset in the new file, offset in the old file, length}. The ids are
// filled in by hand rather than hashed, so a test decides which chunks count as equal, and the
// expected offsets are plain sums of lengths. The later tests exceed the span limit to see which
// spans are dropped, convert file times to Unix nanoseconds, and build a plan against a real file
// whose modification time is recorded or refused.
ChunkEntry chunk(uint8_t name, uint32_t len) {
    ChunkEntry e;
    e.id.fill(name);
    e.len = len;
    return e;
}

using Runs = std::vector<Reuse>;

TEST(MatchChunks, Cases) {
    const ChunkEntry A = chunk('A', 100), B = chunk('B', 30), C = chunk('C', 7), D = chunk('D', 50);
    struct Case {
        const char* what;
        std::vector<ChunkEntry> new_entries, old_entries;
        Runs runs;
    };
    // In the moved block case the old offsets are A 0, B 100, C 130 and D 137. New D therefore
    // gives {0, 137, 50}, and A with B gives {50, 0, 130}. D and A touch in the new file but not
    // in the old one, so they stay two runs.
    const Case cases[] = {
        {"empty old list", {A, B}, {}, {}},
        {"empty new list", {}, {A, B}, {}},
        {"nothing shared", {A, B}, {C, D}, {}},
        {"equal lists", {A, B, C}, {A, B, C}, {{0, 0, 137}}},
        {"A A: the index holds the first A only", {A, A}, {A, A}, {{0, 0, 100}, {100, 0, 100}}},
        {"old A B A, new B A: first occurrence wins, one span",
         {B, A},
         {A, B, A},
         {{0, 100, 30}, {30, 0, 100}}},
        {"new list reuses a chunk twice", {C, D, C}, {C}, {{0, 0, 7}, {57, 0, 7}}},
        {"same id, other length", {chunk('A', 99)}, {A}, {}},
        {"moved block continues on both sides",
         {D, A, B},
         {A, B, C, D},
         {{0, 137, 50}, {50, 0, 130}}},
        {"unmatched chunks are fetched", {C, A, D, B}, {A, B}, {{7, 0, 100}, {157, 100, 30}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_chunks(c.new_entries, c.old_entries), c.runs) << c.what;
}

// 41 spans, each one shared chunk between two unshared ones; lengths as given.
Runs spans_result(const std::vector<uint32_t>& lens) {
    std::vector<ChunkEntry> new_entries, old_entries;
    // The index goes into a single id byte, so ids stay distinct for up to 256 lengths. The second
    // byte, 1 or 2, keeps a gap from matching the shared chunk of the same index.
    for (size_t i = 0; i < lens.size(); ++i) {
        ChunkEntry shared = chunk(0, lens[i]);
        shared.id[0] = static_cast<uint8_t>(i);
        shared.id[1] = 1;
        new_entries.push_back(shared);
        old_entries.push_back(shared);
        ChunkEntry gap = chunk(0, 10);
        gap.id[0] = static_cast<uint8_t>(i);
        gap.id[1] = 2;
        new_entries.push_back(gap);  // only in the new file: it ends the span
    }
    return match_chunks(new_entries, old_entries);
}

TEST(MatchChunks, KeepsTheFortyLongestSpansInFileOrder) {
    std::vector<uint32_t> lens;
    // 37 and 41 have no common factor, so the remainders run through 0 to 40 once each and the
    // lengths are 1000 to 1040 in mixed order. The shortest, 1000, falls at i = 0.
    for (uint32_t i = 0; i < 41; ++i) lens.push_back(1000 + (i * 37) % 41);  // all different
    const uint32_t shortest_at =
        static_cast<uint32_t>(std::min_element(lens.begin(), lens.end()) - lens.begin());
    Runs runs = spans_result(lens);
    ASSERT_EQ(runs.size(), 40u);
    uint64_t at = 0, old_at = 0;
    size_t r = 0;
    for (uint32_t i = 0; i < 41; ++i) {
        if (i != shortest_at) {
            EXPECT_EQ(runs[r], (Reuse{at, old_at, lens[i]})) << i;
            ++r;
        }
        // Both offsets advance for the dropped span too, since they are positions in the files.
        // With span 0 gone, the first run is {1010, 1000, 1037}.
        at += lens[i] + 10;
        old_at += lens[i];
    }

    // Equal lengths: the last in file order goes.
    runs = spans_result(std::vector<uint32_t>(41, 500));
    ASSERT_EQ(runs.size(), 40u);
    // Spans start 510 bytes apart, so the last one kept is number 39 at 19890, and the one at
    // 20400 is dropped.
    EXPECT_EQ(runs.back().at, 39u * 510);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_LT(runs[i - 1].at, runs[i].at);

    // Exactly 40 spans stay whole, which pins the limit from below.
    EXPECT_EQ(spans_result(std::vector<uint32_t>(40, 500)).size(), 40u);
}

TEST(MatchChunks, SpansCountRunsThatTouchInTheNewFileAsOne) {
    // 41 spans of which one is made of two runs from different old places:
    // it counts once and is the longest, so it is kept whole.
    std::vector<ChunkEntry> new_entries, old_entries;
    const ChunkEntry X = chunk('X', 300), Y = chunk('Y', 300);
    // Y lies at 0, the filler at 300 and X at 320. New X, Y is thus one stretch of 600 bytes made
    // of two runs, because the old offsets jump from 320 back to 0.
    old_entries = {Y, chunk('z', 20), X};
    new_entries = {X, Y};
    for (uint8_t i = 0; i < 40; ++i) {
        ChunkEntry shared = chunk(i, 100);
        // Gap ids run from 100 to 139, clear of the shared ids 0 to 39. At i = 22 the byte equals
        // 'z', but the length is 100 instead of 20, so that gap still finds no match.
        ChunkEntry gap = chunk(static_cast<uint8_t>(100 + i), 100);
        new_entries.push_back(gap);
        new_entries.push_back(shared);
        old_entries.push_back(shared);
    }
    Runs runs = match_chunks(new_entries, old_entries);
    ASSERT_EQ(runs.size(), 41u);  // the two-run span and 39 of the 40 single-run ones
    EXPECT_EQ(runs[0], (Reuse{0, 320, 300}));
    EXPECT_EQ(runs[1], (Reuse{300, 0, 300}));
    // Shared chunk i starts at 600 + 200 * i + 100. The final one, i = 39 at 8500, loses the tie
    // among equal lengths, which leaves i = 38 at 8300 as the last run.
    EXPECT_EQ(runs.back().at, 600u + 39 * 200 + 100 - 200);
}

TEST(OldFileTime, FiletimeConversion) {
    auto ft = [](uint64_t v) {
        // The low 32 bits go first and the high 32 bits second.
        return filetime_to_unix(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
    };
    // This count of 100 ns ticks is Unix time zero, a valid result distinct from the empty one
    // that a tick earlier gives.
    EXPECT_EQ(ft(116'444'736'000'000'000), 0u);
    EXPECT_EQ(ft(116'444'736'000'000'001), 100u);
    EXPECT_EQ(ft(116'444'736'000'000'000 + 12'345'678'901), 1'234'567'890'100u);
    EXPECT_FALSE(ft(116'444'735'999'999'999));
    EXPECT_FALSE(ft(0x8000'0000'0000'0000));
    EXPECT_FALSE(ft(UINT64_MAX));
    // The last representable nanosecond and the first beyond it (year 2554).
    const uint64_t last_s = UINT64_MAX / 1'000'000'000;  // 18446744073 s
    // Seconds become ticks with a factor of 10'000'000. Both tick counts fit in 64 bits; it is the
    // result in nanoseconds that no longer fits for the second one.
    EXPECT_TRUE(ft(116'444'736'000'000'000 + last_s * 10'000'000));
    EXPECT_FALSE(ft(116'444'736'000'000'000 + (last_s + 1) * 10'000'000));

    EXPECT_EQ(basis_mtime_or_error(7).value(), 7u);
    EXPECT_EQ(basis_mtime_or_error(std::nullopt).error().to_string(),
              "the old file has no modification time");
}

TEST(OldFileTime, PlanRecordsTheOldFile) {
    test_support::ScratchDir dir;
    const auto old_path = dir / "old.bin";
    // The file's 137 bytes agree with the old list's total of 100 + 37.
    test_support::write_file(old_path, std::vector<uint8_t>(137, 1));
    const ChunkList old_list{{chunk('A', 100), chunk('B', 37)}, 137, 65'536};
    const ChunkList new_list{{chunk('B', 37), chunk('C', 5)}, 42, 65'536};

    // The working directory belongs to the whole process. It is restored before the first ASSERT,
    // because a failing ASSERT returns at once and would leave later tests in the scratch
    // directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto plan = plan_from_chunk_lists(new_list, -5, old_list, "old.bin");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->v, 1u);
    EXPECT_EQ(plan->size, 42u);
    EXPECT_EQ(plan->mtime, -5);
    // The relative name given above comes back as the full path, so the plan still holds after the
    // directory changes.
    EXPECT_EQ(plan->basis, old_path);
    EXPECT_EQ(plan->basis_size, 137u);
    EXPECT_EQ(plan->basis_changed, file_stamp(old_path)->modifiedNs);
    EXPECT_EQ(plan->runs, (Runs{{0, 100, 37}}));

    // UTIME_OMIT leaves the access time alone, and -10 seconds puts the modification time before
    // 1970. An old file with such a time is refused, while the new file's -5 above was accepted.
    const struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_path.c_str(), before_1970, 0), 0);
    auto refused = plan_from_chunk_lists(new_list, 0, old_list, old_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the old file has no modification time");
}

}  // namespace
}  // namespace vantoro::engine::delta
