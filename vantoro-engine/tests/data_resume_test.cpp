/*
 * Covers the resume record from its JSON text to the ranges a restarted transfer may trust.
 * Records are written, read back against an expected size and mtime, and refused when the text or
 * the part file does not fit. Later tests cover the per-block hashes: how the block size grows
 * with the file, which blocks get an entry, and how a parsed record's entries are matched to its
 * ranges.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "vantoro/engine/data/resume.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// Holds a zero-filled part file and the path of its record. The defaults of size 10 and mtime 7
// match the records in the tests, so a case changes just the one thing it is about.
struct ResumeFixture {
    ts::ScratchDir dir;
    fs::path part = dir / ".a.vantoro-part";
    fs::path resume = dir / ".a.vantoro-part.resume";
    explicit ResumeFixture(uint64_t part_size = 10) {
        ts::write_file(part, std::vector<uint8_t>(part_size));
    }
    std::optional<ResumeState> read(const std::string& text, uint64_t size = 10,
                                    std::optional<int64_t> mtime = 7) {
        // Writes the text unchanged, so malformed records reach the reader as they are. The record
        // stays on disk after the call.
        ts::write_file(resume, std::vector<uint8_t>(text.begin(), text.end()));
        return read_resume_state(part, resume, size, mtime);
    }
};

}  // namespace

TEST(ResumeRecord, WrittenForm) {
    ResumeState s{1, 1048576, 1000, {{0, 65536}, {131072, 262144}}};
    EXPECT_EQ(resume_state_to_json(s),
              R"({"v":1,"size":1048576,"mtime":1000,"ranges":[[0,65536],[131072,262144]]})");
    EXPECT_EQ(resume_state_to_json({1, 5, std::nullopt, {}}),
              R"({"v":1,"size":5,"mtime":null,"ranges":[]})");
}

TEST(ResumeRecord, ReaderAcceptsEveryFormItShould) {
    ResumeFixture f;
    const ResumeState want{1, 10, 7, {{0, 10}}};
    // Member order is free, an unknown member is ignored, and a bare array is read by position.
    for (const char* text :
         {R"({"size":10,"v":1,"ranges":[[0,10]],"mtime":7,"note":"x"})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10]]})", " [1,10,7,[[0,10]]] \n"})
        EXPECT_EQ(f.read(text), want) << text;
    // Ranges that touch are accepted and kept apart, not merged into [0,10).
    EXPECT_EQ(f.read(R"({"v":1,"size":10,"mtime":7,"ranges":[[0,4],[4,10]]})")->ranges,
              (RangeList{{0, 4}, {4, 10}}));
    // No ranges still makes a valid record, unlike a record with the member missing.
    EXPECT_EQ(f.read(R"({"v":1,"size":10,"mtime":7,"ranges":[]})")->ranges, RangeList{});
}

TEST(ResumeRecord, ReaderRefuses) {
    ResumeFixture f;
    // Covers trailing text, a null or missing mtime, a wrong version, size or mtime, a repeated
    // member, missing or extra array items, and ranges that overlap, are empty, pass the end or
    // are not whole non-negative numbers.
    for (const char* text :
         {R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10]]}x)", R"([1,10,7,[[0,10]]],)",
          R"({"v":1,"size":10,"mtime":null,"ranges":[[0,10]]})",
          R"({"v":1,"size":10,"ranges":[[0,10]]})",
          R"({"v":2,"size":10,"mtime":7,"ranges":[[0,10]]})",
          R"({"v":1,"size":11,"mtime":7,"ranges":[[0,10]]})",
          R"({"v":1,"size":10,"mtime":8,"ranges":[[0,10]]})",
          R"({"v":1,"v":1,"size":10,"mtime":7,"ranges":[[0,10]]})",
          R"({"v":1,"size":10,"mtime":7})", R"([1,10,7])", R"([1,10,7,[[0,10]],5])",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10],[5,20]]})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[5,5]]})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,11]]})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,1.5]]})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,-1]]})", "not json"})
        EXPECT_FALSE(f.read(text)) << text;
    // No record is accepted without an expected mtime.
    EXPECT_FALSE(f.read(R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10]]})", 10, std::nullopt));
}

TEST(ResumeRecord, PartFileMustBeExactlyThisFile) {
    const std::string good = R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10]]})";
    {
        ResumeFixture f(9);  // one byte short
        EXPECT_FALSE(f.read(good));
    }
    {
        ResumeFixture f;
        fs::remove(f.part);
        fs::create_directory(f.part);
        EXPECT_FALSE(f.read(good));
    }
    // The linked file has the right 10 bytes, so size alone would pass; being a symlink or having
    // a second hard link is what voids the record.
    for (bool hard : {false, true}) {
        ResumeFixture f;
        const fs::path other = f.dir / "other";
        ts::write_file(other, std::vector<uint8_t>(10));
        fs::remove(f.part);
        if (hard) {
            ASSERT_EQ(::link(other.c_str(), f.part.c_str()), 0);
        } else {
            ASSERT_EQ(::symlink(other.c_str(), f.part.c_str()), 0);
        }
        EXPECT_FALSE(f.read(good)) << hard;
    }
    ResumeFixture f;
    // With no record on disk the result is nullopt, not an empty list.
    EXPECT_EQ(load_resume_state(f.part, 10, 7), std::nullopt);
    // Called for its side effect: it puts the record where load_resume_state, given only the part
    // path, finds it.
    f.read(good);
    EXPECT_EQ(load_resume_state(f.part, 10, 7), (RangeList{{0, 10}}));
}

TEST(ResumeRecord, SaveLeavesPendingCopiesOut) {
    ResumeFixture f(4096);
    auto part = ts::open_rw(f.part);
    ReceivedState received;
    PendingCopies pending;
    received.insert_written(0, 4096);
    pending.ranges = {{1024, 2048}};
    // All 4096 bytes count as received, but 1024-2048 is still to be copied, so the record claims
    // the two pieces around it. Both lie in one 1 MiB block, which has no known hash, hence the
    // single null.
    ASSERT_TRUE(save_resume_state(f.resume, 4096, 7, received, pending, part));
    const auto saved = ts::read_file(f.resume);
    EXPECT_EQ(std::string(saved.begin(), saved.end()),
              R"({"v":1,"size":4096,"mtime":7,"ranges":[[0,1024],[2048,4096]],)"
              R"("block":1048576,"hashes":[null]})");
    // Only pending copies held: the record goes away instead.
    pending.ranges = {{0, 4096}};
    ASSERT_TRUE(save_resume_state(f.resume, 4096, 7, received, pending, part));
    EXPECT_FALSE(fs::exists(f.resume));
    // Without a size nothing is saved.
    pending.ranges.clear();
    // Pending is cleared first, so the missing size is the only reason left not to save.
    ASSERT_TRUE(save_resume_state(f.resume, std::nullopt, 7, received, pending, part));
    EXPECT_FALSE(fs::exists(f.resume));
}

TEST(ResumeRecord, BlockSizeKeepsAnyFileWithin1024Hashes) {
    constexpr uint64_t MiB = 1 << 20;
    // The block doubles only when the count would pass the limit: 1024 MiB fits in 1024 blocks of
    // 1 MiB, and one byte more moves to 2 MiB.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, MiB},
        {1, MiB},
        {1024 * MiB, MiB},
        {1024 * MiB + 1, 2 * MiB},
        {uint64_t{1} << 40, uint64_t{1} << 30},
        {UINT64_MAX, uint64_t{1} << 54},
    };
    for (auto [size, block] : cases) {
        EXPECT_EQ(resume_block_size(size), block) << size;
        EXPECT_LE(size / block, RESUME_MAX_BLOCKS) << size;
    }
}

TEST(ResumeRecord, HashesAreWrittenForTheBlocksTheRangesTouch) {
    constexpr uint64_t MiB = 1 << 20;
    treehash::Cv a{}, b{};
    a.fill(0xaa);
    b.fill(0xbb);
    // 3.5 MiB: the first two blocks held whole (a hash known for one), the
    // last half block half held.
    const RangeList ranges{{0, 2 * MiB}, {3 * MiB, 3 * MiB + 100}};
    // Hashes are offered for three blocks, but the last is dropped because only 100 of its bytes
    // are held. Block [2 MiB, 3 MiB) is untouched and gets no entry at all, so entries follow the
    // touched blocks and not the block number.
    const auto hashes =
        block_hashes_for(ranges, 3 * MiB + MiB / 2, {{0, a}, {MiB, b}, {3 * MiB, a}});
    EXPECT_EQ(hashes.block, MiB);
    EXPECT_EQ(hashes.hashes, (std::vector<std::optional<treehash::Cv>>{a, b, std::nullopt}));
    const ResumeState s{1, 3 * MiB + MiB / 2, 7, ranges, hashes};
    const std::string text = resume_state_to_json(s);
    EXPECT_EQ(text, R"({"v":1,"size":3670016,"mtime":7,"ranges":[[0,2097152],[3145728,3145828]],)"
                    R"("block":1048576,"hashes":[")" +
                        std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"(",null]})");
    // Reading the text back must give an equal state, null entry included.
    EXPECT_EQ(parse_resume_state(text), s);
}

// What a record with hashes vouches for, and the records that do not
// match their ranges.
TEST(ResumeRecord, RecordBlocksReadEveryEntryOrRefuseTheRecord) {
    const std::string good(64, 'c');
    treehash::Cv c{};
    c.fill(0xcc);
    // 3 MiB + 10: four blocks, the last one 10 bytes.
    const std::string head = R"({"v":1,"size":3145738,"mtime":7,)";
    // Each tail completes the shared head into one record. A null `error` means the entries must
    // come out as `hashes`.
    struct Case {
        const char* name;
        std::string tail;
        // The hash each touched block gets; empty with `error` set.
        std::vector<std::optional<treehash::Cv>> hashes;
        const char* error = nullptr;
    };
    // 2097152 bytes in blocks of 1048576 touch exactly two blocks, so two entries are expected.
    const std::string two = R"("ranges":[[0,2097152]],"block":1048576,"hashes":)";
    // An entry that cannot be read costs only its own block's hash, and a missing or non-list
    // value costs them all. A wrong count or block size refuses the record, since entries could no
    // longer be paired with blocks.
    const Case cases[] = {
        {"both read", two + "[\"" + good + "\",\"" + good + "\"]}", {c, c}},
        {"one does not read", two + "[\"zz\",\"" + good + "\"]}", {std::nullopt, c}},
        {"short, null", two + "[\"" + good.substr(2) + "\",null]}", {std::nullopt, std::nullopt}},
        {"not a list", two + R"("nope"})", {std::nullopt, std::nullopt}},
        {"missing", R"("ranges":[[0,2097152]],"block":1048576})", {std::nullopt, std::nullopt}},
        {"the short last block",
         R"("ranges":[[3145728,3145738]],"block":1048576,"hashes":[")" + good + "\"]}",
         {c}},
        {"one entry too many",
         two + "[\"" + good + "\",\"" + good + "\",null]}",
         {},
         "it lists 3 hashes for 2 blocks"},
        {"one too few", two + "[\"" + good + "\"]}", {}, "it lists 1 hashes for 2 blocks"},
        {"another block size",
         R"("ranges":[[0,2097152]],"block":1024,"hashes":[]})",
         {},
         "its blocks of 1024 bytes are not this file's"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto state = parse_resume_state(head + t.tail);
        // Even the mismatched records parse; record_blocks is the step that refuses them.
        ASSERT_TRUE(state) << state.error().to_string();
        auto blocks = record_blocks(*state);
        if (t.error) {
            ASSERT_FALSE(blocks);
            EXPECT_EQ(blocks.error().to_string(), t.error);
            continue;
        }
        ASSERT_TRUE(blocks) << blocks.error().to_string();
        std::vector<std::optional<treehash::Cv>> got;
        for (const auto& b : *blocks) got.push_back(b.hash);
        EXPECT_EQ(got, t.hashes);
    }
    // A record of an earlier version: no hashes, nothing to match.
    auto old = parse_resume_state(head + R"("ranges":[[0,10]],"hashes":[[0,10,"zz"]]})");
    ASSERT_TRUE(old);
    // Without a block size the hashes are ignored and the ranges still load.
    EXPECT_FALSE(old->blocks);
    // A block size that is not a number is no record.
    EXPECT_FALSE(parse_resume_state(head + R"("ranges":[],"block":"big","hashes":[]})"));
}

TEST(ResumeRecord, TouchedBlocksSayWhichAreHeldWhole) {
    // Blocks of 10 in a file of 35: [0,10) whole across two ranges, [10,20)
    // in part, [30,35) whole.
    const auto blocks = touched_blocks({{0, 4}, {4, 10}, {12, 13}, {30, 35}}, 35, 10);
    // [20,30) is untouched and has no entry. The last block ends at the file's 35 bytes, not at
    // 40, so five bytes hold it whole.
    EXPECT_EQ(blocks, (std::vector<HeldBlock>{{0, 10, true, std::nullopt},
                                              {10, 20, false, std::nullopt},
                                              {30, 35, true, std::nullopt}}));
}
