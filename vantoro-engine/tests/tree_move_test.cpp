// Moving files and trees into place, also across file systems.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/rename.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/move_into_place.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_text;

std::string get(const fs::path& p) {
    auto b = test_support::read_file(p);
    return std::string(b.begin(), b.end());
}

// Every rename fails as one to another file system does.
struct CrossDevice : platform::RenameOps {
    // Counts the attempts, so a test can tell that the rename was tried through this hook.
    int calls = 0;
    int rename(const char*, const char*) override {
        ++calls;
        // EXDEV is what rename reports across file systems, and it is the failure that a copy can
        // get round.
        errno = EXDEV;
        return -1;
    }
};

// Installs the hook for one scope. The destructor takes it out even when an ASSERT leaves the test
// early. The pointer is not owned, so the ops object must be declared first and outlive this one.
struct InstallRename {
    explicit InstallRename(platform::RenameOps* ops) { platform::install_rename_ops(ops); }
    ~InstallRename() { platform::install_rename_ops(nullptr); }
};

TEST(TreeMove, FileReplacesTargetByRenameOrCopy) {
    for (bool cross : {false, true}) {
        ScratchDir dir;
        write_text(dir / "src", "new content");
        write_text(dir / "dst", "old");
        CrossDevice exdev;
        std::optional<InstallRename> installed;
        if (cross) installed.emplace(&exdev);
        ASSERT_TRUE(move_file_into_place(dir / "src", dir / "dst"));
        EXPECT_EQ(get(dir / "dst"), "new content");
        EXPECT_FALSE(fs::exists(dir / "src"));
        // One failed rename leads to the copy; without the hook the counter stays at 0.
        EXPECT_EQ(exdev.calls, cross ? 1 : 0);
        // No temporary is left beside the target.
        std::vector<std::string> names;
        list_folder_recursive(dir.path(), "", names);
        EXPECT_EQ(names, std::vector<std::string>{"dst"});
    }
}

TEST(TreeMove, FailedCopyKeepsTheTarget) {
    ScratchDir dir;
    write_text(dir / "dst", "old");
    CrossDevice exdev;
    InstallRename installed(&exdev);
    // The hook fails the rename without looking at the source, so the missing file shows up in the
    // copy, and dst must not have been touched by then.
    auto r = move_file_into_place(dir / "missing", dir / "dst");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("cannot move " + (dir / "missing").string() + " to " +
                                              (dir / "dst").string() + ": ",
                                          0),
              0u);
    EXPECT_EQ(get(dir / "dst"), "old");
}

TEST(TreeMove, TreeMergesIntoExistingDestination) {
    // Without a held path the new same.txt replaces the old file. With one, the existing file
    // stays and the new one goes to held/same.txt.
    for (bool held : {false, true}) {
        ScratchDir dir;
        const fs::path part = dir / "D" / ".vantoro-part";
        write_text(part / "same.txt", "new");
        write_text(part / "sub" / "fresh.txt", "fresh");
        // The name marks a side file just at the top of the part tree, from where it must not
        // reach D. In sub it is an ordinary file and is moved like fresh.txt.
        write_text(part / "sub" / ".vantoro-index", "user's own");
        write_text(part / ".vantoro-index", "side file");
        write_text(dir / "D" / "same.txt", "old");
        write_text(dir / "D" / "other.txt", "kept");
        std::optional<fs::path> held_path;
        if (held) held_path = dir / "held";
        ASSERT_TRUE(move_tree_into_place(part, dir / "D", held_path));
        EXPECT_EQ(get(dir / "D" / "other.txt"), "kept");
        EXPECT_EQ(get(dir / "D" / "sub" / "fresh.txt"), "fresh");
        EXPECT_EQ(get(dir / "D" / "sub" / ".vantoro-index"), "user's own");
        EXPECT_FALSE(fs::exists(dir / "D" / ".vantoro-index"));
        EXPECT_EQ(get(dir / "D" / "same.txt"), held ? "old" : "new");
        if (held) {
            EXPECT_EQ(get(dir / "held" / "same.txt"), "new");
        }
    }
}

TEST(TreeListing, FilesOnlyLinksLeftOut) {
    ScratchDir dir;
    write_text(dir / "f" / "a.txt", "a");
    write_text(dir / "f" / "s" / "b.txt", "b");
    write_text(dir / "f" / ".hidden", "h");
    fs::create_directories(dir / "f" / "e");
    write_text(dir / "outside" / "x", "x");
    fs::create_symlink(dir / "outside", dir / "f" / "dirlink");
    fs::create_symlink(dir / "outside" / "x", dir / "f" / "filelink");
    // Names are appended, so the entry already here must survive both calls, and the folder that
    // does not exist adds nothing.
    std::vector<std::string> out = {"before"};
    list_folder_recursive(dir / "f", "p", out);
    list_folder_recursive(dir / "nothing", "", out);
    // Directory order is not specified, so the names are sorted before they are compared.
    sort_names(out);
    EXPECT_EQ(out, (std::vector<std::string>{"before", "p/.hidden", "p/a.txt", "p/s/b.txt"}));
}

}  // namespace
}  // namespace vantoro::engine
