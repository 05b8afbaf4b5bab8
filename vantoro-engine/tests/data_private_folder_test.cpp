/*
 * Checks on the real file system what check_private_folder accepts: it creates a missing path with
 * its parents, passes an existing folder, and refuses a file or link. The fixture gives each test
 * its own empty root under the temp directory and removes it afterwards, so tests share no state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "data/private_folder.hpp"

namespace fs = std::filesystem;

namespace vantoro::engine {
namespace {

class PrivateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs of the binary apart, and the test name keeps tests
        // within one run apart.
        root_ = fs::temp_directory_path() /
                ("vantoro-private-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(PrivateFolder, CreatesMissingFolderWithItsParents) {
    const fs::path p = root_ / "a" / "b" / "private";
    ASSERT_TRUE(check_private_folder(p).has_value());
    // symlink_status does not follow links, so a link to a directory would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p)));
    // Running it again on the existing real folder passes.
    EXPECT_TRUE(check_private_folder(p).has_value());
}

TEST_F(PrivateFolder, RefusesFilesAndLinks) {
    const fs::path file = root_ / "file";
    std::ofstream(file) << "x";
    const fs::path real = root_ / "real";
    fs::create_directory(real);
    const fs::path dir_link = root_ / "dir-link";
    fs::create_directory_symlink(real, dir_link);
    const fs::path dangling = root_ / "dangling";
    fs::create_symlink(root_ / "nowhere", dangling);

    // dir_link leads to a real directory, so a check that followed links would accept it.
    for (const fs::path& p : {file, dir_link, dangling}) {
        auto r = check_private_folder(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().to_string(), "not a private folder") << p;
    }
    // Nothing was created behind the dangling link.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(PrivateFolder, ParentThatIsAFileIsTheSystemError) {
    const fs::path file = root_ / "file";
    std::ofstream(file) << "x";
    auto r = check_private_folder(file / "sub" / "private");
    ASSERT_FALSE(r.has_value());
    // A nonzero code tells a failed system call from the plain refusal above.
    EXPECT_NE(r.error().os_code(), 0);
}

}  // namespace
}  // namespace vantoro::engine
