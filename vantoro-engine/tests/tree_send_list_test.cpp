// Walking chosen paths into a send list and its tree index.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scratch.hpp"
#include "vantoro/engine/tree/send_list.hpp"
#include "vantoro/engine/tree/tree_index.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_text;

// Sets access and modification time to a whole second; AT_SYMLINK_NOFOLLOW makes it act on a link
// itself rather than on its target. The ASSERT leaves only this helper, so on failure the calling
// test still runs on.
void set_time(const fs::path& p, int64_t secs) {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::string text_of(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

TEST(TreeSendList, PhotosIndexBytesAndPayloadOrder) {
    ScratchDir dir;
    const fs::path photos = dir / "photos";
    write_text(photos / "b.txt", "bbb");
    write_text(photos / "A.txt", "aaaa");
    fs::create_directory(photos / "x");
    set_time(photos / "b.txt", 1700000001);
    // The index expected below has "t":0 for this file, so a time before 1970 is stored as zero,
    // not as a negative number.
    set_time(photos / "A.txt", -5);  // before 1970
    set_time(photos / "x", 1700000003);
    // The folder's time can be set only once its entries exist, because creating an entry moves
    // the folder's own mtime to the present.
    set_time(photos, 1700000000);

    auto list = build_tree_index({photos}, tree_root_name({photos}), {});
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(list->name, "photos");
    // The whole index is compared byte for byte, so key order, the closing newline and the entry
    // order are all fixed: a folder comes before its contents, and A.txt sorts before b.txt.
    EXPECT_EQ(text_of(list->index),
              "{\"v\":1,\"name\":\"photos\",\"entries\":["
              "{\"p\":\"photos\",\"s\":0,\"m\":493,\"t\":1700000000,\"d\":true},"
              "{\"p\":\"photos/A.txt\",\"s\":4,\"m\":420,\"t\":0,\"d\":false},"
              "{\"p\":\"photos/b.txt\",\"s\":3,\"m\":420,\"t\":1700000001,\"d\":false},"
              "{\"p\":\"photos/x\",\"s\":0,\"m\":420,\"t\":1700000003,\"d\":true}]}\n");
    ASSERT_EQ(list->files.size(), 2u);
    EXPECT_EQ(list->files[0].path, fs::path("photos/A.txt"));
    EXPECT_EQ(list->files[0].offset, 0u);
    // Offsets count from the start of the payload, not of the packed stream: the 4 bytes of A.txt
    // put b.txt at 4, and its 3 bytes bring the total to 7.
    EXPECT_EQ(list->files[1].offset, 4u);
    EXPECT_EQ(list->total, 7u);
    ASSERT_EQ(list->roots.size(), 1u);
    // The root is the parent of the given path, since the index paths already begin with "photos";
    // root and path joined give the file on disk.
    EXPECT_EQ(list->roots[0], dir.path());
    ASSERT_EQ(list->folders.size(), 2u);
    EXPECT_EQ(list->folders[1].path, fs::path("photos/x"));

    // The receiving side reads the same bytes back into the same shape.
    auto back = read_tree_index(list->index, dir / "recv", list->packed_size());
    // Reading the index also makes its folders below the given root, which is why photos/x is
    // there at the end although no payload was written.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->files.size(), 2u);
    EXPECT_EQ(back->files[1].offset, 4u);
    EXPECT_TRUE(fs::is_directory(dir / "recv" / "photos" / "x"));
}

TEST(TreeSendList, WalkLeavesOutLinksAndSpecialFilesWithNotes) {
    ScratchDir dir;
    const fs::path top = dir / "top";
    write_text(top / "keep.bin", "k");
    write_text(dir / "outside" / "secret", "s");
    fs::create_symlink(dir / "outside", top / "dirlink");
    fs::create_symlink(dir / "outside" / "secret", top / "filelink");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    const fs::path sock = top / "sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding creates the socket's entry in the folder, so the walk has one to meet. The path must
    // fit in sun_path for the entry to carry the expected name.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    testing::internal::CaptureStderr();
    auto sum = check_send_list({top});
    const std::string notes = testing::internal::GetCapturedStderr();
    ::close(s);
    ASSERT_TRUE(sum) << sum.error().to_string();
    // One file remains: the walk does not go through dirlink, so outside/secret is not listed
    // under top either.
    ASSERT_EQ(sum->files.size(), 1u);
    EXPECT_EQ(sum->files[0], (PlannedFile{"top/keep.bin", 1}));
    EXPECT_NE(notes.find("vantoro: skip symlink " + (top / "dirlink").string() + "\n"),
              std::string::npos);
    EXPECT_NE(notes.find("vantoro: skip symlink " + (top / "filelink").string() + "\n"),
              std::string::npos);
    EXPECT_NE(notes.find("vantoro: skip " + (top / "pipe").string() + ": not a regular file"),
              std::string::npos);
    EXPECT_NE(notes.find("vantoro: skip " + sock.string() + ": not a regular file"),
              std::string::npos);
}

TEST(TreeSendList, GivenPathsAndTheirFailures) {
    ScratchDir dir;
    write_text(dir / "a" / "report", "1");
    write_text(dir / "b" / "report", "2");
    write_text(dir / "c" / "one.txt", "1");
    write_text(dir / "c" / "sub" / "two.txt", "22");
    fs::create_symlink(dir / "c", dir / "clink");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_text(dir / "d" / "bad:name", "x");

    // The error is a piece to be found in the message, not the whole of it; the row for a missing
    // path stops at the colon because the system's reason follows. Names clash by their last part,
    // so a/report and b/report collide, while c beside c/sub/two.txt passes with the top names c
    // and two.txt.
    struct Case {
        std::vector<fs::path> paths;
        std::string error;  // empty: succeeds
    } cases[] = {
        {{dir / "a" / "report", dir / "b" / "report"}, "duplicate name report in the transfer"},
        {{dir / "c", dir / "c"}, "duplicate name c in the transfer"},
        {{dir / "clink"}, (dir / "clink").string() + " is a symlink; copy the target by name"},
        {{dir / "fifo"}, "cannot send " + (dir / "fifo").string() + ": not a regular file"},
        {{dir / "missing"}, "cannot read " + (dir / "missing").string() + ": "},
        {{fs::path("/")}, "cannot send /: the path does not end in a name"},
        {{dir / "c" / ".."}, "the path does not end in a name"},
        {{dir / "d"}, "bad:name: its name holds"},
        {{}, "no paths to send"},
        {{dir / "c/"}, ""},
        {{dir / "a" / "report", dir / "c", dir / "c" / "sub" / "two.txt"}, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Notes written during the check are captured and dropped; each capture has to end before
        // the next row starts another.
        auto sum = check_send_list(c.paths);
        (void)testing::internal::GetCapturedStderr();
        // The row without paths has no front element, so it needs its own label.
        const std::string what = c.paths.empty() ? "(none)" : c.paths.front().string();
        if (c.error.empty()) {
            EXPECT_TRUE(sum) << what << ": " << sum.error().to_string();
        } else {
            ASSERT_FALSE(sum) << what;
            EXPECT_NE(sum.error().to_string().find(c.error), std::string::npos)
                << what << ": " << sum.error().to_string();
        }
    }

    // Three paths: the name "files", files in walk order, packed = index + payload.
    const std::vector<fs::path> three = {dir / "a" / "report", dir / "c",
                                         dir / "c" / "sub" / "two.txt"};
    // Several paths share the fixed name "files", and a single path without a last name falls back
    // to "tree".
    EXPECT_EQ(tree_root_name(three), "files");
    EXPECT_EQ(tree_root_name({fs::path("/")}), "tree");
    auto list = build_tree_index(three, "files", {});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->roots.size(), 3u);
    // Each given path has its own root, even when it lies inside another given path: the file's
    // root is c/sub, so its index path is just two.txt.
    EXPECT_EQ(list->roots[2], dir / "c" / "sub");
    auto sum = check_send_list(three);
    ASSERT_TRUE(sum);
    // two.txt is listed twice, once through the folder c and once by itself, and its bytes count
    // both times: 1 + 1 + 2 + 2 = 6.
    std::vector<PlannedFile> want = {
        {"report", 1}, {"c/one.txt", 1}, {"c/sub/two.txt", 2}, {"two.txt", 2}};
    EXPECT_EQ(sum->files, want);
    // The two folders are c and c/sub.
    EXPECT_EQ(sum->folders, 2u);
    EXPECT_EQ(sum->packed, list->index.size() + 6);
}

TEST(TreeSendList, SkippedFilesLeaveTheirFolders) {
    ScratchDir dir;
    write_text(dir / "f" / "only.bin", "12345");
    write_text(dir / "f" / "z.bin", "");
    // Files to skip are named by their index path, beginning with the top name, not by their path
    // on disk.
    auto list = build_tree_index({dir / "f"}, "f", {"f/only.bin"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->files.size(), 1u);
    EXPECT_EQ(list->files[0].path, fs::path("f/z.bin"));
    // The remaining z.bin is empty, so the payload is zero bytes long although the list still
    // holds a file.
    EXPECT_EQ(list->total, 0u);
    EXPECT_EQ(text_of(list->index).find("only.bin"), std::string::npos);
    // The closing quote and comma in the pattern match the folder's own entry; the path f/z.bin
    // would not satisfy it.
    EXPECT_NE(text_of(list->index).find("\"p\":\"f\","), std::string::npos);
}

}  // namespace
}  // namespace vantoro::engine
