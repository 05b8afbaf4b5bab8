/*
 * Checks how settings reach the disk when something goes wrong: content that throws, a full or
 * read-only disk, and a process killed in the middle of saving. A save writes a temporary file,
 * flushes it, renames it over settings.json and flushes the folder, so a failure leaves the
 * earlier file whole. The tests watch this through stderr, the file's text and a recorder
 * installed in the file seam. For OrderedSave, take returns a number for the save and finish is
 * then called with it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <new>
#include <random>
#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::desktop {
namespace {

using testing::file_text;
namespace fs = std::filesystem;

std::shared_ptr<AppState> load(const fs::path& folder) {
    return load_state(Store{folder, nullptr}, "/bin/true", "/dl", {});
}

// A save whose content throws counts as a failed write: the file is not left
// busy, and the next save is written.
TEST(OrderedSaves, ASaveThatThrowsReleasesTheFile) {
    std::vector<std::string> written;
    int failed = 0;
    // The writer is called for failures too: it receives either the text or an error, and the
    // thrown bad_alloc must arrive here as an error.
    OrderedSave saves([&](Result<std::string> text) {
        if (text)
            written.push_back(*text);
        else
            ++failed;
    });
    const uint64_t first = saves.take([]() -> Result<std::string> { throw std::bad_alloc(); });
    EXPECT_NO_THROW(saves.finish(first));
    EXPECT_EQ(failed, 1);
    // Shared with the thread, so the promise still exists if the thread outlives this test.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The second save runs on a thread of its own because finish would block if the file were
    // still busy. The test then fails after 30 s instead of hanging.
    std::thread([&saves, done] {
        saves.finish(saves.take([] { return Result<std::string>("second"); }));
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Reading this without a lock is fine: set_value comes after finish, and the wait above has
    // seen it.
    EXPECT_EQ(written, std::vector<std::string>{"second"});
}

// A small file system of our own, in a mount namespace of this process only.
class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = testing::scratch_folder();
        // The order matters. The process first gets its own mount namespace, then marks all mounts
        // private so that nothing spreads back to the system, and only then mounts the 64 KB disk.
        // Without the rights for this the tests are skipped.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a file system here";
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown runs even after a skipped SetUp, hence the flag. MNT_DETACH takes the mount
        // away even if a file on it is still open.
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    }
    fs::path root_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, AFullThenReadOnlyDiskKeepsTheOldFileAndSaysWhy) {
    fs::path folder = root_ / "io.vantoro.desktop";
    auto state = load(folder);
    // The first save is made while there is room; its text is what both failed saves must leave in
    // place.
    state->lock().save_settings();
    const std::string old = file_text(folder / "settings.json");
    ASSERT_FALSE(old.empty());
    {
        // Fill what is left.
        std::ofstream filler(root_ / "filler", std::ios::binary);
        std::string block(4096, 'x');
        // Flushing after each block brings a full disk to light in the loop condition; otherwise
        // the stream could hold the data in its buffer. The file is closed at the end of this
        // scope but stays on the disk, so the space remains taken.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    struct Case {
        const char* name;
        std::string line;
    };
    // The full disk comes first, since nothing could be written for that case once the disk is
    // read-only.
    for (auto c : {Case{"full",
                        "vantoro-desktop: could not save settings.json: No space left on "
                        "device (os error 28)\n"},
                   Case{"read-only",
                        "vantoro-desktop: could not save settings.json: Read-only "
                        "file system (os error 30)\n"}}) {
        if (std::string(c.name) == "read-only") {
            // The kernel refuses to make a disk read-only while a file on it is open for writing,
            // so the filler has to be closed by now.
            ASSERT_EQ(::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        ::testing::internal::CaptureStderr();
        {
            auto lock = state->lock();
            // The names alone come to 32'890 bytes in the first round, too much for any room the
            // filler left over.
            for (int i = 0; i < 2000; ++i)
                lock->settings.known_hosts.push_back("host-" + std::to_string(i) + ".example");
            lock.save_settings();
        }
        // An exact match, so each failed save prints one line and nothing else.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
        EXPECT_EQ(file_text(folder / "settings.json"), old) << c.name;
    }
}

// Records, in order, every flush and rename that goes through the file seam.
struct RecordedFlushes : vantoro::FileOps {
    std::vector<std::string> seen;
    int fsync(int fd) override {
        char buf[4096];
        // A descriptor carries no name, but its link under /proc leads to the path, for folders as
        // well as files. readlink adds no closing zero, so its count sets the length, and an error
        // gives an empty name.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        seen.push_back("flush " + fs::path(std::string(buf, n > 0 ? n : 0)).filename().string());
        return FileOps::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        seen.push_back("rename " + fs::path(from).filename().string() + " " +
                       fs::path(to).filename().string());
        // The real call is still made, so the recorded save also takes effect.
        return FileOps::rename(from, to);
    }
};

TEST(DurableSave, KilledWhileSavingLeavesAWholeFile) {
    auto folder = testing::scratch_folder();
    {
        // A kill cannot lose what the page cache holds; only the flushes,
        // the file's before the rename and the folder's after it, survive a
        // power loss.
        auto state = load(folder);
        RecordedFlushes flushes;
        auto* before = vantoro::install_file_ops(&flushes);
        // The temporary lock is gone at the end of this statement, before the recorder is taken
        // out again. The recorder must be out before it goes out of scope, or later file calls
        // would reach a dead object.
        state->lock().save_settings();
        vantoro::install_file_ops(before);
        EXPECT_EQ(flushes.seen, (std::vector<std::string>{"flush .settings.json.tmp",
                                                          "rename .settings.json.tmp settings.json",
                                                          "flush " + folder.filename().string()}));
    }
    // The fixed seed repeats the same delays on each run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in the loop below until it is killed, so it does not return into the
            // test framework.
            auto state = load(folder);
            for (uint32_t i = 0;; ++i) {
                auto lock = state->lock();
                lock->settings.speed_limit_mbps = i;
                // Between 0 and 49 hosts, so the length of the file keeps changing and a mix of
                // old and new text would be likely to fail the read below.
                lock->settings.known_hosts.assign(i % 50, "host.example");
                lock.save_settings();
            }
        }
        // From 2 to just under 22 ms, to spread the kills over loading and the different steps of
        // a save.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Read only after waitpid has returned, when the child can no longer write.
        auto text = file_text(folder / "settings.json");
        if (text.empty()) continue;  // killed before its first save
        auto settings = read_settings_json(text);
        ASSERT_TRUE(settings) << "round " << round << ": " << settings.error().to_string();
    }
}

}  // namespace
}  // namespace vantoro::desktop
