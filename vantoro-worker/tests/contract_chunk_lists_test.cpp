// The chunk-list store: found again only for the same file version, pruned to
// the 32 newest, failures reported on standard error, and two processes
// saving at once never leave a list that reads back wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/worker/contract/chunk_list_store.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;
using engine::delta::ChunkEntry;
using engine::delta::ChunkList;

class Scratch {
  public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "vantoro-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_bytes(const fs::path& p, size_t n, char fill = 'x') {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bytes(n, fill);
    std::fwrite(bytes.data(), 1, n, f);
    std::fclose(f);
}

void set_mtime(const fs::path& p, int64_t seconds, long nanos = 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A list for a file of `size` bytes whose ids carry `tag`.
ChunkList list_for(uint64_t size, uint8_t tag, size_t count = 1) {
    ChunkList list;
    list.target = 65'536;
    list.size = size;
    for (size_t i = 0; i < count; ++i) {
        ChunkEntry e;
        e.id.fill(tag);
        e.id[0] = static_cast<uint8_t>(i);
        e.len = static_cast<uint32_t>(i + 1 < count ? size / count
                                                    : size - (count - 1) * (size / count));
        list.entries.push_back(e);
    }
    return list;
}

engine::Stamp stamp(const fs::path& p) {
    return engine::file_stamp(p).value();
}

void save(const fs::path& lists, const fs::path& file, const ChunkList& list) {
    const auto s = stamp(file);
    save_chunk_list(lists, file, s.size, s.modifiedNs, list);
}

TEST(ChunkListStore, NameIsTheHashOfThePathBytes) {
    // BLAKE3("/data/film.mkv"), first 32 hex digits, from the b3sum tool.
    Scratch dir;
    const fs::path name_file = dir / "name";
    FILE* f = std::fopen(name_file.c_str(), "wb");
    std::fputs("/data/film.mkv", f);
    std::fclose(f);
    const std::string cmd = "b3sum --no-names " + name_file.string();
    FILE* p = popen(cmd.c_str(), "r");
    char hex[80] = {};
    ASSERT_NE(std::fgets(hex, sizeof hex, p), nullptr);
    pclose(p);
    EXPECT_EQ(chunk_list_path("/lists", "/data/film.mkv"),
              fs::path("/lists") / (std::string(hex, 32) + ".vtd"));
    // No normalising: other spellings are other lists.
    EXPECT_NE(chunk_list_path("/lists", "/data/film.mkv"),
              chunk_list_path("/lists", "/data/Film.mkv"));
    EXPECT_NE(chunk_list_path("/lists", "/data/film.mkv"),
              chunk_list_path("/lists", "/data//film.mkv"));
}

TEST(ChunkListStore, FoundOnlyForTheSameVersion) {
    Scratch dir;
    const fs::path lists = dir / "settings" / "lists";
    const fs::path file = dir / "film.bin";
    write_bytes(file, 100'000);
    set_mtime(file, 1'700'000'000, 123'456'789);
    const ChunkList list = list_for(100'000, 'a', 3);

    EXPECT_FALSE(load_chunk_list(lists, file));
    save(lists, file, list);
    EXPECT_EQ(load_chunk_list(lists, file), list);
    struct stat st{};
    ASSERT_EQ(::stat(lists.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another spelling of the same file has no list of its own.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_FALSE(load_chunk_list(lists, "film.bin"));
    fs::current_path(cwd);

    // Touched: same size, new time. The kept list stays but is not trusted.
    set_mtime(file, 1'700'000'000, 123'456'790);
    EXPECT_FALSE(load_chunk_list(lists, file));
    EXPECT_TRUE(fs::exists(chunk_list_path(lists, file)));
    set_mtime(file, 1'700'000'000, 123'456'789);
    EXPECT_EQ(load_chunk_list(lists, file), list);

    // Saves for a version the file no longer is, or a list of another size,
    // write nothing.
    const fs::path other = dir / "other.bin";
    write_bytes(other, 100);
    const auto s = stamp(other);
    save_chunk_list(lists, other, s.size, s.modifiedNs + 1, list_for(100, 'b'));
    save_chunk_list(lists, other, s.size, s.modifiedNs, list_for(99, 'b'));
    save_chunk_list(lists, other, 99, s.modifiedNs, list_for(99, 'b'));
    EXPECT_FALSE(fs::exists(chunk_list_path(lists, other)));

    // A file dated before 1970 has no stamp: never saved, never found.
    const fs::path old = dir / "old.bin";
    write_bytes(old, 100);
    set_mtime(old, -100);
    save_chunk_list(lists, old, 100, 0, list_for(100, 'c'));
    EXPECT_FALSE(fs::exists(chunk_list_path(lists, old)));
}

TEST(ChunkListStore, DamagedKeptListsAreNotUsedAndStay) {
    Scratch dir;
    const fs::path lists = dir / "lists";
    const fs::path file = dir / "f.bin";
    write_bytes(file, 40'000);
    save(lists, file, list_for(40'000, 'a', 2));
    const fs::path kept = chunk_list_path(lists, file);
    std::vector<uint8_t> good(fs::file_size(kept));
    {
        FILE* f = std::fopen(kept.c_str(), "rb");
        ASSERT_EQ(std::fread(good.data(), 1, good.size(), f), good.size());
        std::fclose(f);
    }
    auto put = [&](std::vector<uint8_t> bytes) {
        FILE* f = std::fopen(kept.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    std::vector<uint8_t> short_file(good.begin(), good.begin() + 15);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[16] = 'X';
    std::vector<uint8_t> cut = good;
    cut.pop_back();
    for (const auto& bytes : {short_file, bad_magic, cut}) {
        put(bytes);
        EXPECT_FALSE(load_chunk_list(lists, file));
        EXPECT_EQ(fs::file_size(kept), bytes.size());
    }
    put(good);
    EXPECT_TRUE(load_chunk_list(lists, file));
}

TEST(ChunkListStore, PrunesToTheNewest32) {
    Scratch dir;
    const fs::path lists = dir / "lists";
    std::vector<fs::path> files;
    for (int i = 0; i < 34; ++i) {
        files.push_back(dir / ("f" + std::to_string(i)));
        write_bytes(files.back(), 10);
    }
    // 31 kept lists, dated so that f7 is the oldest and f3 and f5 tie next.
    for (int i = 0; i < 31; ++i) {
        save(lists, files[i], list_for(10, 'a'));
        set_mtime(chunk_list_path(lists, files[i]), 1'600'000'000 + i);
    }
    set_mtime(chunk_list_path(lists, files[7]), 1'500'000'000);
    set_mtime(chunk_list_path(lists, files[3]), 1'500'000'001);
    set_mtime(chunk_list_path(lists, files[5]), 1'500'000'001);
    // Names that are not kept lists, older than all: never counted or deleted.
    for (const char* junk : {"x.tmp", "A.VTD", ".vtd", "vtd"}) {
        write_bytes(lists / junk, 3);
        set_mtime(lists / junk, 1'000'000'000);
    }
    save(lists, files[31], list_for(10, 'a'));  // the 32nd: nothing goes
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(fs::exists(chunk_list_path(lists, files[i]))) << i;

    save(lists, files[32], list_for(10, 'a'));  // the 33rd: the oldest goes
    EXPECT_FALSE(fs::exists(chunk_list_path(lists, files[7])));
    EXPECT_EQ(list_kept_chunk_lists(lists)->size(), 32u);

    save(lists, files[33], list_for(10, 'a'));  // a tie: the path that sorts first goes
    const fs::path p3 = chunk_list_path(lists, files[3]), p5 = chunk_list_path(lists, files[5]);
    EXPECT_EQ(fs::exists(p3), p5 < p3);
    EXPECT_EQ(fs::exists(p5), p3 < p5);
    EXPECT_EQ(list_kept_chunk_lists(lists)->size(), 32u);
    for (const char* junk : {"x.tmp", "A.VTD", ".vtd", "vtd"})
        EXPECT_TRUE(fs::exists(lists / junk));
}

class FailingWrites final : public vantoro::FileOps {
  public:
    ssize_t pwrite(int, const void*, size_t, uint64_t) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST(ChunkListStore, FailuresAreReportedAndLeaveNothingBehind) {
    Scratch dir;
    const fs::path file = dir / "f.bin";
    write_bytes(file, 10);
    const std::string line = "vantoro-desktop: could not keep the chunk list of a file: ";

    // The folder cannot be made: a file stands where a parent should be.
    write_bytes(dir / "settings", 1);
    ::testing::internal::CaptureStderr();
    save(dir / "settings" / "lists", file, list_for(10, 'a'));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "File exists (os error 17)\n");

    // The disk is full.
    const fs::path lists = dir / "lists";
    FailingWrites full;
    auto* before = vantoro::install_file_ops(&full);
    ::testing::internal::CaptureStderr();
    save(lists, file, list_for(10, 'a'));
    vantoro::install_file_ops(before);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line + "No space left on device (os error 28)\n");
    EXPECT_TRUE(fs::is_empty(lists));  // no kept list, no temporary file

    // The rename fails: a folder holds the kept list's name.
    fs::create_directories(chunk_list_path(lists, file) / "inside");
    ::testing::internal::CaptureStderr();
    save(lists, file, list_for(10, 'a'));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "Is a directory (os error 21)\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 1);
}

TEST(ChunkListStore, ConcurrentSavesNeverLeaveABrokenList) {
    Scratch dir;
    const fs::path lists = dir / "lists";
    const fs::path file = dir / "big.bin";
    write_bytes(file, 4'000'000);
    // Two lists of the same length for the same version: any mix of their
    // bytes would still read as a list.
    const ChunkList a = list_for(4'000'000, 'a', 150);
    const ChunkList b = list_for(4'000'000, 'b', 150);
    save(lists, file, a);

    std::vector<pid_t> writers;
    for (const ChunkList* list : {&a, &b}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 400; ++i) save(lists, file, *list);
            _exit(0);
        }
        writers.push_back(pid);
    }
    int loads = 0, others = 0;
    for (bool running = true; running;) {
        running = false;
        for (pid_t pid : writers) running |= waitpid(pid, nullptr, WNOHANG) == 0;
        auto got = load_chunk_list(lists, file);
        ++loads;
        if (!got || (*got != a && *got != b)) ++others;
    }
    EXPECT_EQ(others, 0) << "of " << loads << " loads";
    for (pid_t pid : writers) waitpid(pid, nullptr, 0);
    auto last = load_chunk_list(lists, file);
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last == a || *last == b);
    EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantoro::desktop
