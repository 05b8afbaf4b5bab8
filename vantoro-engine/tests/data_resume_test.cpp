#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "vantoro/engine/data/resume.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

struct ResumeFixture {
    ts::ScratchDir dir;
    fs::path part = dir / ".a.vantoro-part";
    fs::path resume = dir / ".a.vantoro-part.resume";
    explicit ResumeFixture(uint64_t part_size = 10) {
        ts::write_file(part, std::vector<uint8_t>(part_size));
    }
    std::optional<ResumeState> read(const std::string& text, uint64_t size = 10,
                                    std::optional<int64_t> mtime = 7) {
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
    for (const char* text :
         {R"({"size":10,"v":1,"ranges":[[0,10]],"mtime":7,"note":"x"})",
          R"({"v":1,"size":10,"mtime":7,"ranges":[[0,10]]})", " [1,10,7,[[0,10]]] \n"})
        EXPECT_EQ(f.read(text), want) << text;
    EXPECT_EQ(f.read(R"({"v":1,"size":10,"mtime":7,"ranges":[[0,4],[4,10]]})")->ranges,
              (RangeList{{0, 4}, {4, 10}}));
    EXPECT_EQ(f.read(R"({"v":1,"size":10,"mtime":7,"ranges":[]})")->ranges, RangeList{});
}

TEST(ResumeRecord, ReaderRefuses) {
    ResumeFixture f;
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
    EXPECT_EQ(load_resume_state(f.part, 10, 7), std::nullopt);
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
    ASSERT_TRUE(save_resume_state(f.resume, 4096, 7, received, pending, part));
    const auto saved = ts::read_file(f.resume);
    EXPECT_EQ(std::string(saved.begin(), saved.end()),
              R"({"v":1,"size":4096,"mtime":7,"ranges":[[0,1024],[2048,4096]]})");
    // Only pending copies held: the record goes away instead.
    pending.ranges = {{0, 4096}};
    ASSERT_TRUE(save_resume_state(f.resume, 4096, 7, received, pending, part));
    EXPECT_FALSE(fs::exists(f.resume));
    // Without a size nothing is saved.
    pending.ranges.clear();
    ASSERT_TRUE(save_resume_state(f.resume, std::nullopt, 7, received, pending, part));
    EXPECT_FALSE(fs::exists(f.resume));
}
