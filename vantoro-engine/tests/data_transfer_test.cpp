// A file moved from a FileSource to a FileSink through the calling order of
// a transfer session, in one process.

#include <gtest/gtest.h>

#include <cstdio>

#include "data/file_sink.hpp"
#include "support/scratch.hpp"
#include "support/transfer_harness.hpp"
#include "vantoro/engine/data/file_source.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;

namespace {

struct Case {
    uint64_t size;
    size_t lanes;
    bool as_udp_lanes = false;
};

}  // namespace

TEST(Transfer, SourceToSinkAtAwkwardSizes) {
    const uint64_t chunk = CHUNK_BLOCKS * 1424;
    const uint64_t mib16 = 16ull << 20;
    std::vector<Case> cases = {{0, 4},         {1, 4},     {1024, 2},
                               {chunk - 1, 4}, {chunk, 3}, {chunk + 1, 4},
                               {mib16 - 1, 4}, {mib16, 4}, {mib16 + 1, 1}};
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 3; ++i) cases.push_back({rng() % (6ull << 20), 1 + rng() % 6});
    // Lanes that report every block, then the same sizes with lanes that
    // place blocks in the writers' lent room as the UDP lanes do (reordered,
    // doubled and resent blocks included).
    for (size_t i = 0, n = cases.size(); i < n; ++i)
        cases.push_back({cases[i].size, cases[i].lanes, true});
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " lanes " + std::to_string(c.lanes) +
                     (c.as_udp_lanes ? " placed" : " reported"));
        ts::ScratchDir dir;
        const auto src_path = dir / "source.bin";
        const auto dest = dir / "received.bin";
        const auto data = ts::random_bytes(c.size, c.size + 11);
        ts::write_file(src_path, data);

        auto source = FileSource::open(src_path, true).value();
        ASSERT_TRUE(source->start(1424));
        auto sink = receive_file(dest, c.size, true, source->mtime(), true).value();
        source->skip_ranges(sink->have());

        ts::LanePlay play;
        play.lanes = c.lanes;
        play.seed = c.size;
        play.duplicate = 0.02;
        play.lose = 0.02;
        play.as_udp_lanes = c.as_udp_lanes;
        auto run = ts::play_lanes(*source, *sink, play);
        ASSERT_TRUE(run.ok()) << run.first_error();
        EXPECT_EQ(run.written, (c.size ? RangeList{{0, c.size}} : RangeList{}));
        if (!c.as_udp_lanes) {
            EXPECT_EQ(sink->received_bytes(), c.size);
            EXPECT_EQ(sink->received_prefix(), c.size);
        }

        auto sent_hash = source->finish();
        ASSERT_TRUE(sent_hash);
        auto got = ts::finish_sink(*sink, true, false);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(sent_hash->has_value() && got->has_value());
        EXPECT_EQ(**got, **sent_hash);
        EXPECT_EQ(**got, ts::b3sum(src_path));
        // Every written byte was hashed on the way (duplicates count again).
        EXPECT_GE(sink->hashed_bytes().value_or(0), c.size);
        ASSERT_TRUE(sink->commit(420u));
        EXPECT_FALSE(std::filesystem::exists(dir / ".received.bin.vantoro-part"));
        EXPECT_FALSE(std::filesystem::exists(dir / ".received.bin.vantoro-part.resume"));
        EXPECT_EQ(ts::read_file(dest), data);
    }
}
