/*
 * Exercises the checksum cache of local files: a file is hashed on a miss, answered from the cache
 * while its size and modification time still match, and remembered across restarts in
 * checksums.json. Most tests go through local_file_checksum, whose progress callback serves in
 * turn as a counter of passes, a way to stop one and a hook for changing the file meanwhile.
 * Entries stand oldest first and number at most 1000. Files from kChunkListMinBytes up also get a
 * chunk list in the "lists" folder. The closing tables pin the JSON forms and the chunk sizes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/blake3_file.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;

// Each call makes a new cache object, so two stores on one folder share only what is on disk, as
// two runs of the program would. Without a folder the entries live in memory alone.
Store store_in(std::optional<fs::path> folder) {
    return Store{folder, std::make_shared<ChecksumCache>()};
}

// Sets the file's modification time to `ns` nanoseconds since 1970.
void touch(const fs::path& path, uint64_t ns) {
    // The first slot is the access time, which UTIME_OMIT leaves as it is. The second splits ns:
    // 1'600'000'000'123'456'789 becomes 1'600'000'000 seconds and 123'456'789 nanoseconds.
    struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on, with
    // the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Checksums, AnUnchangedFileIsReadOnceATouchedOneAgain) {
    auto folder = testing::scratch_folder();
    auto store = store_in(folder);
    auto file = folder / "a.bin";
    testing::put_file(file, std::string(100'000, 'a'));
    int reads = 0;
    // A pass over this 100'000-byte file reports progress once, so reads counts passes. Returning
    // true lets the pass go on.
    auto counting = [&](uint64_t, uint64_t) {
        ++reads;
        return true;
    };
    auto first = local_file_checksum(store, file, counting);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, receive::blake3_file_hex(file));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(local_file_checksum(store, file, counting), first);
    EXPECT_EQ(reads, 1);
    // The same file named with a repeated separator and a "." is one entry.
    EXPECT_EQ(local_file_checksum(store, folder / "." / "" / "a.bin", counting), first);
    EXPECT_EQ(reads, 1);

    // A second entry makes the order visible: the list is a, b now and must be b, a once a.bin is
    // hashed again.
    testing::put_file(folder / "b.bin", "b");
    ASSERT_TRUE(local_file_checksum(store, folder / "b.bin"));
    // Only the time changes, not the size or the bytes, and that alone must cause a new pass.
    touch(file, 1'600'000'000'123'456'789);
    ASSERT_TRUE(local_file_checksum(store, file, counting));
    EXPECT_EQ(reads, 2);
    auto known = known_checksums(store);
    // Two entries, not three: the new stamp replaces the old entry for the same path.
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known.back().path, file);  // moved to the end
    EXPECT_EQ(known.back().stamp.modifiedNs, 1'600'000'000'123'456'789u);

    // A fresh process reads the saved cache.
    auto again = store_in(folder);
    EXPECT_EQ(local_file_checksum(again, file, counting), first);  // same bytes, new time
    EXPECT_EQ(reads, 2);
    // "\" is a name character, not a separator.
    EXPECT_FALSE(cached_checksum(again, fs::path(folder.string() + "\\a.bin"), known.back().stamp));
}

TEST(Checksums, OnlyTheNewest1000AreKept) {
    auto folder = testing::scratch_folder();
    auto store = store_in(folder);
    auto file = folder / "real";
    testing::put_file(file, "x");
    auto stamp = *engine::file_stamp(file);
    // A saved cache already full: one more entry drops the oldest.
    std::vector<Known> full;
    for (int i = 0; i < 1000; ++i)
        full.push_back(Known{folder / ("f" + std::to_string(i)), {1, 2}, std::string(64, 'a')});
    // Written after the store was made but before its first use. The store still finds it, so the
    // saved cache is loaded on first use.
    testing::put_file(folder / "checksums.json", write_checksums_json(full).value());
    update_checksum_cache(store, file, stamp.size, stamp.modifiedNs, std::string(64, 'c'));
    auto known = known_checksums(store);
    ASSERT_EQ(known.size(), 1000u);
    // 1000 saved entries and one new make 1001, so f0 goes and f1 leads. None of the f files exist
    // on disk, which shows that entries are not dropped for a missing file.
    EXPECT_EQ(known.front().path, folder / "f1");
    EXPECT_EQ(known.back().path, file);
    EXPECT_EQ(read_checksums_json(testing::file_text(folder / "checksums.json"))->size(), 1000u);
    // A stamp that no longer matches the file records nothing.
    update_checksum_cache(store, file, stamp.size + 1, stamp.modifiedNs, std::string(64, 'b'));
    // The refused update neither replaces the earlier entry nor removes it.
    EXPECT_EQ(cached_checksum(store, file, stamp), std::string(64, 'c'));
}

TEST(Checksums, AStoppedPassGivesNothingAndKeepsNoChunkList) {
    auto folder = testing::scratch_folder();
    auto store = store_in(folder);
    auto big = folder / "big.bin";
    // Exactly the smallest size that gets a chunk list, so the limit itself is included.
    testing::put_file(big, std::string(kChunkListMinBytes, 'z'));
    // A callback that returns false ends the pass. The caller gets no checksum, and nothing
    // partial may be left in the cache or on disk.
    EXPECT_FALSE(local_file_checksum(store, big, [](uint64_t, uint64_t) { return false; }));
    EXPECT_TRUE(known_checksums(store).empty());
    EXPECT_FALSE(fs::exists(folder / "lists"));

    // A pass that goes on keeps the chunk list beside the checksum.
    uint64_t last_total = 0;
    auto hex = local_file_checksum(store, big, [&](uint64_t, uint64_t total) {
        last_total = total;
        return true;
    });
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, receive::blake3_file_hex(big));
    EXPECT_EQ(last_total, kChunkListMinBytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "lists"), fs::directory_iterator{}), 1);

    // One byte less is hashed without a chunk list; without a folder there is none either.
    auto small = folder / "small.bin";
    testing::put_file(small, std::string(kChunkListMinBytes - 1, 'z'));
    ASSERT_TRUE(local_file_checksum(store, small));
    // Still the one list that belongs to big.bin.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "lists"), fs::directory_iterator{}), 1);
    auto memory_only = store_in(std::nullopt);
    ASSERT_TRUE(local_file_checksum(memory_only, big));
    EXPECT_EQ(known_checksums(memory_only).size(), 1u);
}

TEST(Checksums, AFileChangedWhileHashedGetsNoEntry) {
    auto folder = testing::scratch_folder();
    auto store = store_in(folder);
    auto file = folder / "moving.bin";
    testing::put_file(file, std::string(100'000, 'm'));
    // Touching the file from inside the pass makes its stamp differ from the one it had at the
    // start. The caller still gets the checksum of what was read, but it is not cached, because it
    // cannot be tied to either stamp.
    auto hex = local_file_checksum(store, file, [&](uint64_t, uint64_t) {
        touch(file, 1'500'000'000'000'000'000);
        return true;
    });
    EXPECT_TRUE(hex);
    EXPECT_TRUE(known_checksums(store).empty());
}

TEST(Checksums, FileReaderTable) {
    const std::string entry = R"({"path":"/a","stamp":{"size":1,"modifiedNs":2},"blake3":"ab"})";
    struct Case {
        std::string text;
        size_t entries;  // 0 with reads false: unreadable
        bool reads;
    };
    // Entries may be objects or plain arrays with the values in key order. A missing or repeated
    // key fails the whole read, while "[]" is a valid empty cache, which is why reads is kept
    // apart from the count.
    const Case cases[] = {
        {"[" + entry + "]", 1, true},
        {R"([["/a",[1,2],"ab"]])", 1, true},
        {R"([{"path":"/a","stamp":{"size":1,"modifiedNs":2}}])", 0, false},
        {R"([{"path":"/a","path":"/b","stamp":[1,2],"blake3":"ab"}])", 0, false},
        {"[" + entry + "] x", 0, false},
        {"[]", 0, true},
    };
    for (const auto& c : cases) {
        auto r = read_checksums_json(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.text;
        if (r) {
            EXPECT_EQ(r->size(), c.entries);
        }
    }
    EXPECT_EQ(write_checksums_json({Known{"/a", {1, 2}, "ab"}}).value(),
              "[\n  {\n    \"path\": \"/a\",\n    \"stamp\": {\n      \"size\": 1,\n      "
              "\"modifiedNs\": 2\n    },\n    \"blake3\": \"ab\"\n  }\n]");
}

TEST(Checksums, ChunkTargetTable) {
    struct Case {
        uint64_t size;
        uint32_t target;
    };
    // Targets are powers of two, and 65'536 is used even for a file of 199'999 bytes. For
    // 10'000'000'000 bytes the target doubles to 131'072, which gives about 76'294 chunks where
    // 65'536 would give about 152'588.
    for (auto c : {Case{8'388'608, 65'536}, Case{199'999, 65'536}, Case{10'000'000'000, 131'072},
                   Case{1'000'000'000'000, 4'194'304}})
        EXPECT_EQ(engine::delta::chunk_target_for(c.size), c.target) << c.size;
}

}  // namespace
}  // namespace vantoro::desktop
