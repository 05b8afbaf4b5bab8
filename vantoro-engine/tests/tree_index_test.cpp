// Reading a received tree index: the path rule, the lenient reader, and the
// whole-index checks that run before anything is made on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch.hpp"
#include "vantoro/engine/tree/index_path.hpp"
#include "vantoro/engine/tree/tree_index.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A path is refused if a part between slashes is empty, is . or .., or holds a colon, a backslash
// or a zero byte. Trailing dots and spaces are accepted and kept as they are.
TEST(TreeIndexPath, PlainNamesOnly) {
    struct Case {
        // A std::string rather than a C string, so that the a\0b case keeps its zero byte; without
        // the explicit length of 3 it would be just a.
        std::string text;
        const char* path;  // nullptr: refused
    } cases[] = {
        {"a", "a"},
        {"a/b/c.txt", "a/b/c.txt"},
        {"trailing dot./ space ", "trailing dot./ space "},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"a//b", nullptr},
        {"a/", nullptr},
        {"./a", nullptr},
        {"a/../../b", nullptr},
        {"..", nullptr},
        {"C:evil", nullptr},
        {"a\\..\\b", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    for (const Case& c : cases) {
        auto r = check_index_path(c.text);
        if (c.path) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, fs::path(c.path));
        } else {
            ASSERT_FALSE(r) << c.text;
            // A result of 0 from rfind with start 0 means the text begins with this prefix.
            EXPECT_EQ(r.error().to_string().rfind("bad path in tree index: ", 0), 0u);
        }
    }
    EXPECT_TRUE(is_plain_index_name("x.bin"));
    EXPECT_FALSE(is_plain_index_name("a:b"));
}

TEST(TreeIndexRead, LenientForm) {
    ScratchDir dir;
    // White space around it, keys out of order, unknown keys, the array form
    // of an entry, entries without sizes or modes.
    const std::string text =
        " \f\r\n{\"entries\":[[\"t\",0,0,0,true],{\"p\":\"t/e\",\"x\":1},"
        "{\"d\":false,\"p\":\"t/"
        "f\",\"s\":3,\"m\":420,\"t\":9}],\"name\":\"t\",\"v\":1,\"z\":[]}\t ";
    // The last argument is the offered size: the index's own length plus the file contents that go
    // with it, here the 3 bytes of t/f.
    auto list = read_tree_index(bytes(text), dir / "p", text.size() + 3);
    ASSERT_TRUE(list) << list.error().to_string();
    // Folder t is not counted among the files. Entry t/e has no size and takes no room, so t/f
    // also begins at offset 0.
    ASSERT_EQ(list->files.size(), 2u);
    EXPECT_EQ(list->files[0].size, 0u);
    EXPECT_EQ(list->files[0].mode, 0u);
    EXPECT_EQ(list->files[1].offset, 0u);
    EXPECT_EQ(list->files[1].mtime, 9);
    EXPECT_TRUE(fs::is_regular_file(dir / "p" / "t" / "e"));  // empty files exist at once
    EXPECT_FALSE(fs::exists(dir / "p" / "t" / "f"));          // files with content do not

    // Trailing text, a repeated key and a missing name are refused even by the lenient reader.
    for (const std::string bad :
         {"{\"v\":1,\"name\":\"t\",\"entries\":[]} x",
          "{\"v\":1,\"v\":1,\"name\":\"t\",\"entries\":[]}", "{\"v\":1,\"entries\":[]}"}) {
        EXPECT_FALSE(read_tree_index(bytes(bad), dir / "q", bad.size())) << bad;
    }
}

// Indexes a hostile sender might offer: each is refused whole, with nothing
// made below the destination and nothing outside it.
TEST(TreeIndexRead, HostileIndexesCreateNothing) {
    auto index = [](const std::string& entries) {
        return "{\"v\":1,\"name\":\"t\",\"entries\":[" + entries + "]}\n";
    };
    auto file = [](const std::string& p, uint64_t s) {
        return "{\"p\":\"" + p + "\",\"s\":" + std::to_string(s) + ",\"d\":false}";
    };
    auto folder = [](const std::string& p) { return "{\"p\":\"" + p + "\",\"d\":true}"; };
    // In the path, duplicate and version cases extra matches the sizes listed, so the sum cannot
    // be the cause. The two ok/a cases offer 4 and 6 bytes for a file of 5. In the one after them
    // 18446744073709551615 plus 2 wraps to 1 in 64 bits, just what is offered, so a sum that
    // wrapped would pass.
    struct Case {
        std::string text;
        int64_t extra;  // offered size minus the index length
        std::string error;
    } cases[] = {
        {index(folder("ok") + "," + file("ok/../../x", 1)), 1,
         "bad path in tree index: ok/../../x"},
        {index(folder("ok") + "," + file("/etc/x", 1)), 1, "bad path in tree index: /etc/x"},
        {index(folder("ok") + "," + file("ok\\\\x", 1)), 1, "bad path in tree index: ok\\x"},
        {index(folder("ok") + "," + file("c:x", 1)), 1, "bad path in tree index: c:x"},
        {index(file("a", 1) + "," + file("a", 1)), 2, "duplicate path a in tree index"},
        {index(file("a", 1) + "," + file("a/b", 1)), 2,
         "tree index has a as a file and as a folder"},
        {index(folder("ok") + "," + file("ok/a", 5)), 4, "add up to more than"},
        {index(folder("ok") + "," + file("ok/a", 5)), 6, "add up to"},
        {index(file("ok/a", 18446744073709551615ull) + "," + file("ok/b", 2)), 1, "more than"},
        {"{\"v\":2,\"name\":\"t\",\"entries\":[" + folder("ok") + "]}", 0,
         "unsupported tree index version 2"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const uint64_t offered = c.text.size() + c.extra;
        auto list = read_tree_index(bytes(c.text), dir / "p", offered);
        ASSERT_FALSE(list) << c.text;
        EXPECT_NE(list.error().to_string().find(c.error), std::string::npos)
            << c.text << " -> " << list.error().to_string();
        // Several rows put the valid folder ok before the bad entry, so its absence shows that
        // nothing is made until the whole index has been checked.
        EXPECT_FALSE(fs::exists(dir / "p" / "ok")) << c.text;
        // Seen from p, the path ok/../../x would land here.
        EXPECT_FALSE(fs::exists(dir / "x")) << c.text;
    }
    // Deeper down the side names are ordinary names; at the top they are
    // taken, but rooted where no index path reaches and the sink's own side
    // files are not.
    ScratchDir dir;
    const std::string deep = index(folder("ok") + "," + file("ok/.vantoro-index", 1));
    EXPECT_TRUE(read_tree_index(bytes(deep), dir / "p", deep.size() + 1));
    // The 1 byte of .vantoro-part/x and the 2 of .vantoro-held make up the 3 offered below.
    const std::string top = index(file(".vantoro-index", 0) + "," + folder(".vantoro-part") + "," +
                                  file(".vantoro-part/x", 1) + "," + file(".vantoro-held", 2));
    auto list = read_tree_index(bytes(top), dir / "q", top.size() + 3);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->files.size(), 3u);
    // The colon put in front keeps these apart from other entries, since check_index_path refuses
    // a path with a colon.
    EXPECT_EQ(list->files[0].path, ":.vantoro-index");
    EXPECT_EQ(list->files[1].path, ":.vantoro-part/x");
    EXPECT_EQ(list->files[2].path, ":.vantoro-held");
    // Empty files and folders are made while the index is read, so they can be looked for at once.
    EXPECT_TRUE(fs::is_regular_file(dir / "q" / ":.vantoro-index"));
    EXPECT_TRUE(fs::is_directory(dir / "q" / ":.vantoro-part"));
    EXPECT_FALSE(fs::exists(dir / "q" / ".vantoro-index"));
    EXPECT_FALSE(fs::exists(dir / "q" / ".vantoro-part"));
}

TEST(TreeIndexRead, LinksBelowTheDestinationAreNeverFollowed) {
    ScratchDir dir;
    fs::create_directories(dir / "p");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "p" / "ok");
    // Both entries lie below the link and are of the kinds made during the read, so following the
    // link would put sub and e into elsewhere.
    const std::string text =
        "{\"v\":1,\"name\":\"t\",\"entries\":[{\"p\":\"ok/sub\",\"d\":true},"
        "{\"p\":\"ok/e\",\"s\":0}]}";
    auto list = read_tree_index(bytes(text), dir / "p", text.size());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_string(), "refusing a reparse point as a part file");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace vantoro::engine
