#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fault_ops.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/part_file.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {
std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}
uint64_t file_size(const platform::File& f) {
    return static_cast<uint64_t>(f.stat()->st_size);
}
}  // namespace

TEST(PartFile, Names) {
    EXPECT_EQ(part_file_path("/in/report.pdf").value(), "/in/.report.pdf.vantoro-part");
    EXPECT_EQ(part_file_path("report.pdf").value(), "./.report.pdf.vantoro-part");
    EXPECT_EQ(part_file_path("/in/archive.tar.gz/").value(), "/in/.archive.tar.gz.vantoro-part");
    EXPECT_EQ(part_file_path("/x").value(), "/.x.vantoro-part");
    EXPECT_EQ(part_file_path("/in/b\xff.bin").value(), "/in/.b\xEF\xBF\xBD.bin.vantoro-part");
    for (const char* bad : {"/", "/in/..", ""})
        EXPECT_EQ(part_file_path(bad).error().to_string(), std::string("bad file name ") + bad);
}

TEST(PartFile, KeepReopensOnlyARegularFileOfItsOwn) {
    ts::ScratchDir dir;
    const fs::path part = dir / ".a.vantoro-part";
    auto fresh = open_part_file(part, true).value();  // nothing there
    EXPECT_FALSE(fresh.kept);
    EXPECT_EQ(file_size(fresh.file), 0u);
    ts::write_file(part, bytes("0123456789"));
    auto kept = open_part_file(part, true).value();
    EXPECT_TRUE(kept.kept);
    EXPECT_EQ(file_size(kept.file), 10u);
    auto replaced = open_part_file(part, false).value();
    EXPECT_FALSE(replaced.kept);
    EXPECT_EQ(file_size(replaced.file), 0u);
}

// A link of either kind at the part path never lets a write reach the other
// file: a symbolic link is removed itself, and a part file that another name
// shares is recreated rather than reopened.
TEST(PartFile, LinksAtThePartPathLeaveTheOtherFileUntouched) {
    for (bool hard : {false, true}) {
        for (bool keep : {false, true}) {
            ts::ScratchDir dir;
            const fs::path victim = dir / "victim.txt";
            const fs::path part = dir / ".a.vantoro-part";
            ts::write_file(victim, bytes("precious"));
            if (hard) {
                ASSERT_EQ(::link(victim.c_str(), part.c_str()), 0);
            } else {
                ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
            }
            auto opened = open_part_file(part, keep).value();
            EXPECT_FALSE(opened.kept) << hard << keep;
            ASSERT_TRUE(opened.file.write_all_at(0, bytes("overwritten!")));
            EXPECT_EQ(text(ts::read_file(victim)), "precious") << hard << keep;
            struct stat st {};
            ASSERT_EQ(::lstat(part.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
        }
    }
}

TEST(PartFile, FolderAtThePathIsLeftAndReported) {
    ts::ScratchDir dir;
    const fs::path part = dir / ".a.vantoro-part";
    fs::create_directory(part);
    auto r = create_part_file(part);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_code(), 0);
    EXPECT_TRUE(fs::is_directory(part));
}

TEST(PartFile, SideFilesAreReadOnlyFromRegularFilesOfTheirOwn) {
    ts::ScratchDir dir;
    const fs::path side = dir / "x.resume";
    EXPECT_EQ(read_side_file(side).error().os_code(), ENOENT);
    ts::write_file(side, {});
    EXPECT_TRUE(read_side_file(side).value().empty());
    ts::write_file(side, bytes("{\"v\":1}"));
    EXPECT_EQ(text(read_side_file(side).value()), "{\"v\":1}");
    const fs::path sym = dir / "sym.resume";
    ASSERT_EQ(::symlink(side.c_str(), sym.c_str()), 0);
    EXPECT_EQ(read_side_file(sym).error().to_string(), "refusing a reparse point as a part file");
    const fs::path hard = dir / "hard.resume";
    ASSERT_EQ(::link(side.c_str(), hard.c_str()), 0);
    EXPECT_EQ(read_side_file(hard).error().to_string(),
              "refusing to read a linked or foreign part file");
    EXPECT_EQ(read_side_file(side).error().to_string(),
              "refusing to read a linked or foreign part file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_side_file(dir / "fifo").error().to_string(),
              "refusing to read a linked or foreign part file");
}

TEST(PartFile, AtomicWriteNeverLeavesHalfAFile) {
    ts::ScratchDir dir;
    const fs::path side = dir / "x.resume";
    fs::path tmp = side;
    tmp += ".tmp";
    ts::write_file(tmp, bytes("left by a crash"));
    ASSERT_TRUE(write_file_atomically(side, bytes("first")));
    EXPECT_EQ(text(ts::read_file(side)), "first");
    EXPECT_FALSE(fs::exists(tmp));
    {
        ts::FailingWrites disk_full(".tmp", 3);
        ts::ScopedFileOps ops(&disk_full);
        auto r = write_file_atomically(side, bytes("second, longer"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code(), ENOSPC);
    }
    EXPECT_EQ(text(ts::read_file(side)), "first");
    ASSERT_TRUE(write_file_atomically(side, bytes("third")));
    EXPECT_EQ(text(ts::read_file(side)), "third");
}
