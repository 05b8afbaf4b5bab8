#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "platform/flush.hpp"
#include "support/fault_ops.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/platform/replace_file.hpp"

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
            struct stat st{};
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
    // Left by a crash: this version's temporary name and an earlier one's.
    for (const char* left : {".x.resume.tmp", "x.resume.tmp"})
        ts::write_file(dir / left, bytes("left by a crash"));
    ASSERT_TRUE(write_file_atomically(side, bytes("first")));
    EXPECT_EQ(text(ts::read_file(side)), "first");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "x.resume");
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

namespace {
// A save of a side file beside the one written clears its leftover, which is
// the name this write's temporary file has, just before the rename.
struct ClearedBeforeRename : platform::FileOps {
    int cleared = 0;
    int rename(const char* from, const char* to) override {
        if (cleared++ == 0) ::unlink(from);
        return FileOps::rename(from, to);
    }
};
}  // namespace

TEST(PartFile, AtomicWriteWhoseTemporaryFileIsTakenAwayWritesItAgain) {
    ts::ScratchDir dir;
    // The record of ".x" goes through the name the record of "x" went
    // through before: a save of the one clears the other's.
    const fs::path side = dir / "..x.vantoro-part.resume";
    ClearedBeforeRename sibling;
    {
        ts::ScopedFileOps ops(&sibling);
        ASSERT_TRUE(write_file_atomically(side, bytes("whole")));
    }
    EXPECT_EQ(sibling.cleared, 2);
    EXPECT_EQ(text(ts::read_file(side)), "whole");
}

namespace {
// Records, in order, what each fsync flushed: the path, and whether the file
// was already in place under its own name at that moment.
struct RecordedSyncs : platform::FileOps {
    fs::path target;
    std::vector<std::string> flushed;
    int fsync(int fd) override {
        const bool in_place = fs::exists(target);
        flushed.push_back(ts::fd_path(fd) + (in_place ? " (in place)" : ""));
        return FileOps::fsync(fd);
    }
};
}  // namespace

// A transfer's side files go through "<name>.tmp", the settings folder's
// through ".<name>.tmp"; either save clears a leftover of the other form.
TEST(ReplaceFile, DurableFlushesTheFileBeforeTheRenameAndTheFolderAfter) {
    struct Case {
        const char* target;
        const char* temporary;
        std::function<vantoro::Result<void>(const fs::path&)> save;
    };
    const Case cases[] = {
        {"state.json", "state.json.tmp",
         [](const fs::path& p) { return platform::replace_file(p, bytes("whole")); }},
        {".x.vantoro-part.resume", ".x.vantoro-part.resume.tmp",
         [](const fs::path& p) { return write_file_atomically(p, bytes("whole")); }},
        {"settings.json", ".settings.json.tmp",
         [](const fs::path& p) {
             return platform::replace_file(p, bytes("whole"), {.hidden_temp = true});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ts::ScratchDir dir;
        const fs::path target = dir / c.target;
        for (const std::string& left :
             {"." + std::string(c.target) + ".tmp", std::string(c.target) + ".tmp"})
            ts::write_file(dir / left, bytes("left by a crash"));
        RecordedSyncs syncs;
        syncs.target = target;
        {
            ts::ScopedFileOps ops(&syncs);
            ASSERT_TRUE(c.save(target));
        }
        const std::string folder = fs::canonical(dir.path()).string();
        EXPECT_EQ(syncs.flushed,
                  (std::vector<std::string>{folder + "/" + c.temporary, folder + " (in place)"}));
        EXPECT_EQ(text(ts::read_file(target)), "whole");
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename(), c.target);
    }
    // A cache is written without a flush.
    ts::ScratchDir dir;
    RecordedSyncs syncs;
    {
        ts::ScopedFileOps ops(&syncs);
        ASSERT_TRUE(platform::replace_file(dir / "cache.json", bytes("c"), {.durable = false}));
    }
    EXPECT_TRUE(syncs.flushed.empty());
}

// The settings folder may be reached through a link, so its flush follows
// one; nothing in a part folder is ever flushed through a link.
TEST(FlushPath, FollowsALinkOnlyWhereAsked) {
    ts::ScratchDir dir;
    fs::create_directory(dir / "real");
    ts::write_file(dir / "real/data", bytes("d"));
    fs::create_directory_symlink("real", dir / "folder-link");
    fs::create_symlink("real/data", dir / "file-link");
    using Flush = vantoro::Result<void> (*)(const fs::path&);
    struct Case {
        const char* what;
        Flush flush;
        const char* path;
        int refused;  // the system error, 0 when flushed
    };
    const Case cases[] = {
        {"folder", platform::sync_folder, "real", 0},
        {"folder", platform::sync_folder, "folder-link", 0},
        {"folder, no link", platform::sync_folder_no_follow, "real", 0},
        // A link where a folder must be is no folder to the system.
        {"folder, no link", platform::sync_folder_no_follow, "folder-link", ENOTDIR},
        {"file data, no link", platform::sync_file_data_no_follow, "real/data", 0},
        {"file data, no link", platform::sync_file_data_no_follow, "file-link", ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.path);
        const auto r = c.flush(dir / c.path);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().os_code(), c.refused);
        } else {
            EXPECT_TRUE(r) << r.error().to_string();
        }
    }
    ASSERT_TRUE(platform::replace_file(dir / "folder-link/settings.json", bytes("s"),
                                       {.hidden_temp = true}));
    EXPECT_EQ(text(ts::read_file(dir / "real/settings.json")), "s");
}

TEST(ReplaceFile, PrivateTemporaryNamesLetWritersRaceWithoutMixingOrLeftovers) {
    ts::ScratchDir dir;
    const fs::path target = dir / "shared.json";
    // Each writer's content is long enough to be written in several pieces.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            const std::vector<uint8_t> mine(256 * 1024, static_cast<uint8_t>('a' + w));
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(
                    platform::replace_file(target, mine, {.durable = false, .private_temp = true}));
        });
    for (auto& t : writers) t.join();
    const auto got = ts::read_file(target);
    ASSERT_EQ(got.size(), 256u * 1024);
    EXPECT_EQ(std::count(got.begin(), got.end(), got.front()), static_cast<long>(got.size()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
