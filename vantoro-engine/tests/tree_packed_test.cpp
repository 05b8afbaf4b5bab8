// Reading a tree's packed stream from its files, and serving it as an item.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "blake3.h"
#include "support/scratch.hpp"
#include "tree/tree_writes.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/tree_source.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_text;

// An index of 100 bytes, then A (4 bytes), E (empty), B (3 bytes).
SendList hundred(const fs::path& root) {
    SendList l;
    l.name = "t";
    l.index.assign(100, 'i');
    l.index[98] = 'x';
    l.index[99] = '\n';
    l.roots = {root};
    l.files = {{"A", 0, 4, 0, 0, 420}, {"E", 0, 0, 0, 4, 420}, {"B", 0, 3, 0, 4, 420}};
    l.total = 7;
    return l;
}

TEST(TreePacked, ReadsAcrossIndexAndFiles) {
    ScratchDir dir;
    write_text(dir / "A", "aaaa");
    write_text(dir / "B", "bbb");
    // E does not exist: an empty file is never opened.
    const SendList l = hundred(dir.path());
    FileSlot slot;
    std::vector<uint8_t> out(8);
    ASSERT_TRUE(read_packed_at(l, slot, out, 98));
    EXPECT_EQ(std::string(out.begin(), out.end()), "x\naaaabb");
    std::vector<uint8_t> tail(9);
    ASSERT_TRUE(read_packed_at(l, slot, tail, 98));
    std::vector<uint8_t> past(10);
    auto r = read_packed_at(l, slot, past, 98);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "past packed end");
    EXPECT_TRUE(read_packed_at(l, slot, std::span<uint8_t>(), 500));

    // A file that shrank, and one swapped for a link after the walk.
    write_text(dir / "B", "b");
    FileSlot fresh;
    std::vector<uint8_t> b(3);
    r = read_packed_at(l, fresh, b, 104);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "short read");
    write_text(dir / "elsewhere", "secret");
    fs::remove(dir / "A");
    fs::create_symlink(dir / "elsewhere", dir / "A");
    FileSlot third;
    std::vector<uint8_t> a(4);
    r = read_packed_at(l, third, a, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "refusing a reparse point as a part file");
    // A FIFO in a file's place is refused without waiting for a writer.
    fs::remove(dir / "B");
    ASSERT_EQ(::mkfifo((dir / "B").c_str(), 0600), 0);
    FileSlot fourth;
    r = read_packed_at(l, fourth, b, 104);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not a regular file");
}

std::string read_text(const fs::path& p) {
    const auto bytes = test_support::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// Files of three bytes each at `paths`, rooted at `root`, in that order.
SendList three_byte_files(const fs::path& root, const std::vector<std::string>& paths) {
    SendList l;
    l.roots = {root};
    for (const auto& p : paths) {
        l.files.push_back({p, 0, 3, 0, l.total, 420});
        l.total += 3;
    }
    return l;
}

Result<void> put(const SendList& l, const fs::path& root, FileSlot& slot, size_t file,
                 std::string_view text) {
    return write_packed_into_file(
        l, root, slot, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        l.files[file].offset);
}

// A writer keeps the folder of its last file open for the next one; a folder
// that went meanwhile is made again, and a link put in a folder's place is
// never followed.
TEST(TreePacked, WritesFollowTheirFolderButNoLink) {
    ScratchDir dir;
    const fs::path root = dir / "p";
    fs::create_directories(root);
    fs::create_directories(dir / "elsewhere");
    const SendList l = three_byte_files(root, {"d/x", "d/y", "d/z", "d/w"});
    FileSlot slot;
    ASSERT_TRUE(put(l, root, slot, 0, "xxx"));
    fs::remove_all(root / "d");
    auto y = put(l, root, slot, 1, "yyy");
    ASSERT_TRUE(y) << y.error().to_string();
    EXPECT_EQ(read_text(root / "d" / "y"), "yyy");

    fs::rename(root / "d", root / "moved");
    fs::create_directory_symlink(dir / "elsewhere", root / "d");
    (void)put(l, root, slot, 2, "zzz");
    FileSlot fresh;
    auto w = put(l, root, fresh, 3, "www");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "refusing a reparse point as a part file");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A name that already exists is opened as it is: a link or a FIFO is
// refused without waiting, a file keeps the bytes not written.
TEST(TreePacked, WritesIntoNamesThatExist) {
    ScratchDir dir;
    const fs::path root = dir / "p";
    fs::create_directories(root / "d");
    write_text(dir / "target", "secret");
    fs::create_symlink(dir / "target", root / "d" / "link");
    fs::create_symlink(dir / "target", root / "top");
    ASSERT_EQ(::mkfifo((root / "d" / "fifo").c_str(), 0600), 0);
    write_text(root / "d" / "kept", "abc");
    const SendList l = three_byte_files(root, {"d/link", "top", "d/fifo", "d/kept"});
    struct Case {
        size_t file;
        std::string_view bytes;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        {0, "xxx", "refusing a reparse point as a part file"},
        {1, "xxx", "refusing a reparse point as a part file"},
        {2, "xxx", "not a regular file"},
        {3, "Z", ""},
    };
    for (const Case& c : cases) {
        FileSlot slot;
        auto r = put(l, root, slot, c.file, c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << l.files[c.file].path << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << l.files[c.file].path;
            EXPECT_EQ(r.error().to_string(), c.error) << l.files[c.file].path;
        }
    }
    EXPECT_EQ(read_text(dir / "target"), "secret");
    EXPECT_EQ(read_text(root / "d" / "kept"), "Zbc");
}

std::string b3_hex(const std::vector<uint8_t>& bytes) {
    std::array<uint8_t, 32> d;
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    blake3_hasher_finalize(&h, d.data(), d.size());
    return hex_encode(d);
}

// The stream sender may finish after reading only part of the stream when the
// receiver already holds the rest: the hash must still cover all of it.
TEST(TreePacked, SourceFinishingEarlyHashesTheWholeStream) {
    ScratchDir dir;
    const auto big = test_support::random_bytes(3 * 1048064 + 77, 5);
    test_support::write_file(dir / "big", big);
    SendList l;
    l.name = "t";
    l.index = std::vector<uint8_t>(40, '{');
    l.roots = {dir.path()};
    l.files = {{"big", 0, big.size(), 0, 0, 420}};
    l.total = big.size();
    std::vector<uint8_t> whole = l.index;
    whole.insert(whole.end(), big.begin(), big.end());

    auto list = std::make_shared<const SendList>(l);
    TreeSource source(list, true);
    EXPECT_EQ(*source.size(), whole.size());
    EXPECT_EQ(source.index_len(), 40u);
    EXPECT_TRUE(source.is_tree());
    EXPECT_EQ(*source.mtime(), tree_index_stamp(l.index));
    EXPECT_GE(*source.mtime(), 0);
    ASSERT_TRUE(source.start(1424));
    source.skip_ranges({{1048064, whole.size()}});
    std::vector<uint8_t> first(1048064);
    for (;;) {
        auto got = source.read_at(0, first);
        ASSERT_TRUE(got) << got.error().to_string();
        if (*got) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
    auto hash = source.finish();
    ASSERT_TRUE(hash) << hash.error().to_string();
    ASSERT_TRUE(*hash);
    EXPECT_EQ(**hash, b3_hex(whole));
    auto again = source.finish();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    TreeSource idle(list, true);
    auto none = idle.finish();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    std::vector<uint8_t> one(1);
    auto not_started = idle.read_at(0, one);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().to_string(), "tree source not started");
}

}  // namespace
}  // namespace vantoro::engine
