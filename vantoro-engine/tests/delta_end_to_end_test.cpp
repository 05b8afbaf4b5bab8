// Delta copy from end to end: an old 64 MiB file and a new version with a few
// inserted, deleted and changed stretches are both cut into chunk lists; the
// plan matched from them seeds a file sink, which copies the shared bytes
// from the old file while the lanes carry the rest. The result is the new
// file exactly, and the lanes carry little more than what changed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "data/file_sink.hpp"
#include "support/scratch.hpp"
#include "support/transfer_harness.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/delta/chunker.hpp"
#include "vantoro/engine/delta/match.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine::delta {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;

Result<ChunkOutcome> chunk_file(const fs::path& p, uint32_t target, bool whole_hash) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    return chunk_and_hash(hand_over_file(fd), target, whole_hash, fs::file_size(p), {});
}

struct Edited {
    std::vector<uint8_t> bytes;
    uint64_t fresh = 0;  // bytes of the new version found nowhere in the old one
    int edits = 0;
};

// The old bytes with stretches inserted, deleted and overwritten.
Edited edit(const std::vector<uint8_t>& old) {
    Edited out;
    size_t pos = 0;
    auto keep_until = [&](size_t at) {
        out.bytes.insert(out.bytes.end(), old.begin() + pos, old.begin() + at);
        pos = at;
    };
    auto add_fresh = [&](size_t n, uint64_t seed) {
        const auto fresh = ts::random_bytes(n, seed);
        out.bytes.insert(out.bytes.end(), fresh.begin(), fresh.end());
        out.fresh += n;
        ++out.edits;
    };
    keep_until(5'000'000);
    add_fresh(100'000, 1);  // inserted
    keep_until(20'000'000);
    pos += 300'000;  // deleted
    ++out.edits;
    keep_until(40'000'000);
    add_fresh(50'000, 2);  // overwritten
    pos += 50'000;
    keep_until(50'000'000);
    add_fresh(1, 3);  // one byte inserted
    keep_until(old.size() - 10);
    add_fresh(10, 4);  // the end changed
    return out;
}

TEST(DeltaEndToEnd, PlanSeedsTheSinkAndOnlyTheChangesTravel) {
    ts::ScratchDir dir;
    const fs::path dest = dir / "film.bin";  // holds the old version
    fs::create_directory(dir / "sender");
    const fs::path src = dir / "sender" / "film.bin";
    const auto old_bytes = ts::random_bytes(64 << 20, 2024);
    const Edited fresh = edit(old_bytes);
    ts::write_file(dest, old_bytes);
    ts::write_file(src, fresh.bytes);
    const uint64_t size = fresh.bytes.size();

    // The new version's list, as the server would describe it, and the old
    // file's list cut with the same target.
    const uint32_t target = chunk_target_for(size);
    auto new_cut = chunk_file(src, target, true);
    ASSERT_TRUE(new_cut) << new_cut.error().to_string();
    EXPECT_EQ(hex_encode(*new_cut->file_hash), ts::b3sum(src));
    auto old_cut = chunk_file(dest, target, false);
    ASSERT_TRUE(old_cut) << old_cut.error().to_string();

    const int64_t mtime = *FileSource::open(src, false).value()->mtime();
    auto plan = plan_from_chunk_lists(new_cut->list, mtime, old_cut->list, dest);
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_FALSE(plan->runs.empty());
    const fs::path part = part_file_path(dest).value();
    const std::string json = plan_to_json(*plan).value();
    ASSERT_TRUE(write_file_atomically(
        seed_path(part), std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));

    auto sink = receive_file(dest, size, true, mtime, true);
    ASSERT_TRUE(sink) << sink.error().to_string();
    uint64_t reused = 0;
    for (const Reuse& r : plan->runs) reused += r.len;
    EXPECT_EQ(ranges_total((*sink)->have()), reused);

    auto source = FileSource::open(src, true).value();
    ASSERT_TRUE(source->start(1424));
    source->skip_ranges((*sink)->have());
    const auto run = ts::play_lanes(*source, **sink, {});
    ASSERT_TRUE(run.ok()) << run.first_error();
    const auto sent_hash = source->finish().value();
    auto received_hash = ts::finish_sink(**sink, true);
    ASSERT_TRUE(received_hash) << received_hash.error().to_string();
    ASSERT_TRUE((*sink)->commit(420u));
    sink->reset();

    EXPECT_TRUE(ts::read_file(dest) == fresh.bytes);
    EXPECT_EQ(ts::b3sum(dest), ts::b3sum(src));
    EXPECT_EQ(*received_hash, sent_hash);
    EXPECT_FALSE(fs::exists(seed_path(part)));

    // What crossed the "network": every changed byte, and around each change
    // no more than the few chunks it touched.
    const uint64_t carried = ranges_total(run.written);
    EXPECT_GE(carried, fresh.fresh);
    EXPECT_LE(carried, fresh.fresh + uint64_t(fresh.edits) * 3 * target)
        << "fresh " << fresh.fresh << ", " << plan->runs.size() << " runs";
    // Every byte was either carried or copied.
    std::vector<ByteRange> both(run.written.begin(), run.written.end());
    const RangeList have = ts::merge_ranges([&] {
        std::vector<ByteRange> v;
        for (const Reuse& r : plan->runs) v.push_back({r.at, r.at + r.len});
        return v;
    }());
    both.insert(both.end(), have.begin(), have.end());
    EXPECT_EQ(ts::merge_ranges(both), (RangeList{{0, size}}));
}

}  // namespace
}  // namespace vantoro::engine::delta
