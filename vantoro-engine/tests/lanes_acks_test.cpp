#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "conn/lane_packets.hpp"
#include "lanes_pair.hpp"
#include "ranges/received_ranges.hpp"
#include "receiver/acks.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;
using proto::PnRange;

namespace {
constexpr uint64_t kMiB = 1 << 20;

std::deque<PnRange> ranges_of(std::vector<PnRange> v) {
    return {v.begin(), v.end()};
}

struct Acked {
    proto::AckFields fields;
    std::vector<PnRange> ranges;
};

Acked next_ack(LaneConn& to) {
    auto pool = alloc_recv_buffers(1, 1500);
    EXPECT_TRUE(wait_socket_ready(to.socket, false, 500 * kMs));
    size_t n = udp_recv_batch(to.socket, pool).value();
    EXPECT_EQ(n, 1u);
    auto opened = open_lane_datagram(to, pool.datagram(0)).value();
    Acked a;
    a.fields = proto::decode_ack(opened.payload, a.ranges).value();
    return a;
}
}  // namespace

TEST(ReceivedRanges, MergeExtendOpenAndDuplicates) {
    struct Case {
        std::vector<PnRange> before;
        uint64_t floor;
        uint64_t pn;
        PacketSeen seen;
        std::vector<PnRange> after;
    } cases[] = {
        {{}, 0, 5, PacketSeen::New, {{5, 5}}},
        {{{0, 3}, {5, 9}}, 0, 4, PacketSeen::New, {{0, 9}}},          // fills the only gap
        {{{0, 3}}, 0, 4, PacketSeen::New, {{0, 4}}},                  // just above the highest
        {{{0, 3}}, 0, 9, PacketSeen::New, {{0, 3}, {9, 9}}},          // far above
        {{{0, 3}, {8, 9}}, 0, 7, PacketSeen::New, {{0, 3}, {7, 9}}},  // just below a range
        {{{0, 3}, {8, 9}}, 0, 5, PacketSeen::New, {{0, 3}, {5, 5}, {8, 9}}},
        {{{2, 3}, {8, 9}}, 0, 0, PacketSeen::New, {{0, 0}, {2, 3}, {8, 9}}},  // below all
        {{{2, 3}, {8, 9}}, 0, 3, PacketSeen::Duplicate, {{2, 3}, {8, 9}}},
        {{{10, 12}}, 10, 4, PacketSeen::Duplicate, {{10, 12}}},  // below the floor, never seen
    };
    for (const auto& c : cases) {
        auto r = ranges_of(c.before);
        EXPECT_EQ(record_packet_number(r, c.floor, c.pn), c.seen) << c.pn;
        EXPECT_EQ(std::vector<PnRange>(r.begin(), r.end()), c.after) << c.pn;
    }
    auto r = ranges_of({{0, 1}, {100, 140'000}, {140'002, 150'000}, {200'000, 250'000}});
    EXPECT_EQ(prune_ranges(r, 150'000, 0), 140'001u);
    EXPECT_EQ(r.size(), 2u);
    auto one = ranges_of({{0, 1}});
    EXPECT_EQ(prune_ranges(one, 150'000, 0), 0u);  // the highest range is never pruned
}

TEST(ReceivedRanges, ByteRangesToWholeBlocks) {
    struct Case {
        RangeList in;
        std::vector<PnRange> out;
    } cases[] = {
        {{{1000, 5000}}, {{1, 4}}},
        {{{0, 1023}}, {}},
        {{{4096, 5000}}, {{4, 4}}},
        {{{2048, 4096}}, {{2, 3}}},
        {{{3000, 4000}, {0, 2048}}, {{0, 1}}},  // order kept, empty ones dropped
    };
    for (const auto& c : cases) EXPECT_EQ(byte_ranges_to_blocks(c.in, 1024, 5000), c.out);
}

TEST(ReceiveCredit, WindowAheadOfWhatWasWritten) {
    auto s = new_receive_shared(1472, 1, nullptr);
    auto g = receive_credit_limit(*s, 3 * kMiB, 0);
    EXPECT_EQ(g.limit, 3 * kMiB + 256 * kMiB);
    EXPECT_EQ(g.step, 32 * kMiB);
    EXPECT_EQ(first_send_limit(*s, 0, 0), 256 * kMiB);
}

TEST(ReceiveCredit, RateLimitGrowsALineThatNeverFalls) {
    auto rate = std::make_shared<std::atomic<uint64_t>>(10'000'000);
    auto s = new_receive_shared(1472, 1, rate);
    ASSERT_LT(s->min_credit, 10'000'000u);
    uint64_t t0 = 1'000 * kMs;
    uint64_t first = first_send_limit(*s, 0, t0);
    EXPECT_EQ(first, 10'000'000u);
    auto g = receive_credit_limit(*s, 8'000'000, t0 + 500 * kMs);
    EXPECT_EQ(g.limit, first + 5'000'000);  // earned at the rate, below written + 10 MB
    EXPECT_EQ(g.step, 10'000'000u / 8);
    g = receive_credit_limit(*s, 1'000'000, t0 + 1'500 * kMs);
    EXPECT_EQ(g.limit, 15'000'000u);  // a smaller written count never lowers it

    auto fresh = new_receive_shared(1472, 1, rate);
    first_send_limit(*fresh, 0, t0);
    EXPECT_EQ(receive_credit_limit(*fresh, 0, t0 + 500 * kMs).limit,
              10'000'000u);  // written + 10 MB caps it
    EXPECT_EQ(receive_credit_limit(*fresh, 4'000'000, t0 + 600 * kMs).limit, 11'000'000u);

    rate->store(0);  // the limit lifted while running
    EXPECT_EQ(receive_credit_limit(*fresh, 0, t0 + 2'000 * kMs).limit, 256 * kMiB);
}

// A sink that must hold what runs ahead (a folder before its index is read)
// keeps every limit at its ceiling, with or without a rate; lifting the
// ceiling grants the window again.
TEST(ReceiveCredit, NoLimitAboveTheSinksCeiling) {
    constexpr uint64_t kCeiling = 128 * kMiB + 700;
    for (uint64_t rate : {uint64_t{0}, uint64_t{1'000'000'000}}) {
        SCOPED_TRACE(rate);
        auto shared_rate = rate ? std::make_shared<std::atomic<uint64_t>>(rate) : nullptr;
        auto s = new_receive_shared(1472, 1, shared_rate);
        s->limit_ceiling = kCeiling;
        const uint64_t t0 = 1'000 * kMs;
        EXPECT_EQ(first_send_limit(*s, 0, t0), kCeiling);
        EXPECT_EQ(receive_credit_limit(*s, 100 * kMiB, t0 + 5'000 * kMs).limit, kCeiling);
        s->limit_ceiling = kUnknown;
        EXPECT_GT(receive_credit_limit(*s, 100 * kMiB, t0 + 6'000 * kMs).limit, kCeiling);
    }
}

TEST(SendAck, RepeatsRangesOnlyUntilThreeAcksCarriedThem) {
    auto p = lane_pair();
    auto shared = new_receive_shared(1472, 1, nullptr);
    ReceiveLane lane = init_receive_lane(0, shared, std::move(p.server), std::nullopt, 0);
    EXPECT_TRUE(send_ack(lane, 0, 1));  // nothing received: no ACK

    lane.ranges = ranges_of({{0, 5}, {10, 20}});
    lane.one_way_min = 700;
    lane.data_since_ack = 0;
    lane.bytes_received = 4096;
    lane.largest_at = 2 * kMs;
    ASSERT_TRUE(send_ack(lane, 3 * kMiB, 5 * kMs));
    auto a = next_ack(p.client);
    EXPECT_EQ(a.fields.largest_pn, 20u);
    EXPECT_EQ(a.fields.ack_delay_us, 3000u);
    EXPECT_EQ(a.fields.min_one_way_us, 700u);
    EXPECT_EQ(a.fields.data_packets, 1u);  // at least 1 when a sample is there
    EXPECT_EQ(a.fields.bytes_received, 4096u);
    EXPECT_EQ(a.fields.send_limit, 3 * kMiB + 256 * kMiB);
    EXPECT_EQ(a.ranges, (std::vector<PnRange>{{10, 20}, {0, 5}}));
    EXPECT_FALSE(lane.one_way_min);
    EXPECT_EQ(lane.last_ack_at, 5 * kMs);

    // No data since: both figures 0.
    ASSERT_TRUE(send_ack(lane, 0, 6 * kMs));
    a = next_ack(p.client);
    EXPECT_EQ(a.fields.min_one_way_us, 0u);
    EXPECT_EQ(a.fields.data_packets, 0u);

    lane.ranges = ranges_of({{0, 5}, {10, 30}});
    ASSERT_TRUE(send_ack(lane, 0, 7 * kMs));  // third: still everything
    EXPECT_EQ(next_ack(p.client).ranges, (std::vector<PnRange>{{10, 30}, {0, 5}}));
    ASSERT_TRUE(send_ack(lane, 0, 8 * kMs));  // fourth: from the oldest largest (20) + 1 on
    EXPECT_EQ(next_ack(p.client).ranges, (std::vector<PnRange>{{21, 30}}));
    EXPECT_EQ(lane.acks_sent, 4u);
}

TEST(SendAck, StaysWithinTheDatagram) {
    auto p = lane_pair();
    auto shared = new_receive_shared(1472, 1, nullptr);
    ReceiveLane lane = init_receive_lane(0, shared, std::move(p.server), std::nullopt, 0);
    for (uint64_t pn = 0; pn < 2'000'000'000'000; pn += 4'000'000'000)
        lane.ranges.push_back({pn, pn});
    ASSERT_TRUE(send_ack(lane, 0, 1));
    auto a = next_ack(p.client);
    EXPECT_LT(a.ranges.size(), 200u);
    EXPECT_GT(a.ranges.size(), 100u);
    EXPECT_EQ(a.ranges.front(), (PnRange{1'996'000'000'000, 1'996'000'000'000}));
}
