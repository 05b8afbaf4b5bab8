#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "conn/lane_packets.hpp"
#include "lanes_pair.hpp"
#include "ranges/received_ranges.hpp"
#include "receiver/acks.hpp"
#include "vantoro/engine/data/read_ahead.hpp"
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
    auto rate = std::make_shared<std::atomic<uint64_t>>(100'000'000);
    auto s = new_receive_shared(1472, 1, rate);
    ASSERT_LT(s->min_credit, 100'000'000u);
    const uint64_t lead = 7'500'000;  // 75 ms at the rate
    uint64_t t0 = 1'000 * kMs;
    uint64_t first = first_send_limit(*s, 0, t0);
    EXPECT_EQ(first, lead);
    s->bytes_done = 60'000'000;
    auto g = receive_credit_limit(*s, 30'000'000, t0 + 500 * kMs);
    EXPECT_EQ(g.limit, first + 50'000'000);  // earned at the rate
    EXPECT_EQ(g.step, lead / 8);
    g = receive_credit_limit(*s, 1'000'000, t0 + 1'500 * kMs);
    EXPECT_EQ(g.limit, 67'500'000u);  // what arrived + the lead caps it
    s->bytes_done = 0;
    EXPECT_EQ(receive_credit_limit(*s, 0, t0 + 2'000 * kMs).limit, 67'500'000u);  // never lower

    // The written count holds it too: at most one second at the rate ahead.
    auto behind = new_receive_shared(1472, 1, rate);
    first_send_limit(*behind, 0, t0);
    behind->bytes_done = 500'000'000;
    EXPECT_EQ(receive_credit_limit(*behind, 4'000'000, t0 + 5'000 * kMs).limit, 104'000'000u);

    rate->store(0);  // the limit lifted while running
    EXPECT_EQ(receive_credit_limit(*behind, 0, t0 + 6'000 * kMs).limit, 256 * kMiB);
}

// A resumed item: the sender counts only what it hands out in this session,
// so the line starts from what the item held, written and received alike.
TEST(ReceiveCredit, ALineFromWhatTheItemHeld) {
    auto rate = std::make_shared<std::atomic<uint64_t>>(12'500'000);
    auto s = new_receive_shared(1472, 4, rate);
    const uint64_t held = 300 * kMiB;
    s->bytes_done = held - 5'000;  // whole blocks of the held ranges
    const uint64_t t0 = 1'000 * kMs;
    const uint64_t first = first_send_limit(*s, held, t0);
    const uint64_t two_chunks = 2 * CHUNK_BLOCKS * s->block_size;
    EXPECT_EQ(first, two_chunks);
    s->bytes_done += 2'000'000;
    EXPECT_EQ(receive_credit_limit(*s, held + 500'000, t0 + 100 * kMs).limit,
              two_chunks + 1'250'000);
}

// A sink that must hold what runs ahead (a folder before its index is read)
// keeps every limit at its ceiling, with or without a rate; lifting the
// ceiling grants more again.
TEST(ReceiveCredit, NoLimitAboveTheSinksCeiling) {
    constexpr uint64_t kCeiling = 128 * kMiB + 700;
    // The rate's lead alone would pass the ceiling.
    for (uint64_t rate : {uint64_t{0}, uint64_t{4'000'000'000}}) {
        SCOPED_TRACE(rate);
        auto shared_rate = rate ? std::make_shared<std::atomic<uint64_t>>(rate) : nullptr;
        auto s = new_receive_shared(1472, 1, shared_rate);
        s->limit_ceiling = kCeiling;
        const uint64_t t0 = 1'000 * kMs;
        EXPECT_EQ(first_send_limit(*s, 0, t0), kCeiling);
        s->bytes_done = 100 * kMiB;
        EXPECT_EQ(receive_credit_limit(*s, 100 * kMiB, t0 + 5'000 * kMs).limit, kCeiling);
        s->limit_ceiling = kUnknown;
        EXPECT_GT(receive_credit_limit(*s, 100 * kMiB, t0 + 6'000 * kMs).limit, kCeiling);
    }
}

// A sender held back by nothing but the send limit, in made-up time: it
// fetches chunks of 736 blocks while the limit allows and sends them at four
// times the rate; four receiving lanes take turns granting every 50 us, each
// with a clock reading up to 3 ms old (read before it waited for the lock) or
// read at once, and the written count trails what arrived by 20 ms. Every
// 2-second window after the first carries the rate to within 5 %, for an item
// started afresh or resumed with much of it held, and after the sender stood
// still for a second (only the windows clear of that stretch need to reach
// the rate).
TEST(ReceiveCredit, TheSenderKeepsToTheRateInEveryWindow) {
    struct Case {
        const char* name;
        uint64_t rate;
        uint64_t held;
        bool stands_still;
        uint64_t stale = 3 * kMs;  // the oldest clock reading a grant may carry
    };
    const Case cases[] = {
        {"100 Mbit/s afresh", 12'500'000, 0, false},
        {"100 Mbit/s resumed", 12'500'000, 200 * kMiB, false},
        {"100 Mbit/s resumed, clocks read at once", 12'500'000, 200 * kMiB, false, 0},
        {"1 Gbit/s afresh", 125'000'000, 0, false},
        {"1 Gbit/s resumed", 125'000'000, 700 * kMiB, false},
        {"400 Mbit/s standing still", 50'000'000, 0, true},
        {"400 Mbit/s standing still, clocks read at once", 50'000'000, 0, true, 0},
        {"1 Gbit/s resumed, standing still", 125'000'000, 300 * kMiB, true},
    };
    constexpr uint64_t kStep = 50'000;  // ns
    constexpr uint64_t kEnd = 10'000 * kMs;
    constexpr uint64_t kStillFrom = 4'000 * kMs, kStillTo = 5'000 * kMs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rate = std::make_shared<std::atomic<uint64_t>>(c.rate);
        auto s = new_receive_shared(1472, 4, rate);
        const uint64_t chunk = CHUNK_BLOCKS * s->block_size;
        const uint64_t t0 = 10'000 * kMs;
        s->bytes_done = c.held;
        uint64_t limit = first_send_limit(*s, c.held, t0);
        uint64_t handed = 0, sent = 0, written_sent = 0;
        std::vector<uint64_t> sent_at;  // every 10 ms
        uint64_t pseudo = 12345;
        for (uint64_t t = 0, n = 0; t <= kEnd; t += kStep, ++n) {
            const bool still = c.stands_still && t >= kStillFrom && t < kStillTo;
            if (!still) {
                while (handed + chunk <= limit) handed += chunk;
                sent = std::min(handed, sent + c.rate * 4 * kStep / 1'000'000'000);
            }
            s->bytes_done = c.held + sent;
            if (t % (20 * kMs) == 0) written_sent = sent;
            pseudo = pseudo * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t stale = c.stale ? (pseudo >> 33) % c.stale : 0;
            const uint64_t reading = t0 + t > stale ? t0 + t - stale : 0;
            limit = std::max(limit, receive_credit_limit(*s, c.held + written_sent, reading).limit);
            if (t % (10 * kMs) == 0) sent_at.push_back(sent);
        }
        const double two_seconds = 2.0 * static_cast<double>(c.rate);
        double highest = 0, lowest = 1e30;
        for (size_t a = 200; a + 200 < sent_at.size(); ++a) {
            const double r = static_cast<double>(sent_at[a + 200] - sent_at[a]) / two_seconds;
            highest = std::max(highest, r);
            const uint64_t from = a * 10 * kMs, to = from + 2'000 * kMs;
            if (!c.stands_still || to <= kStillFrom || from >= kStillTo)
                lowest = std::min(lowest, r);
        }
        EXPECT_LE(highest, 1.05);
        EXPECT_GE(lowest, 0.95);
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
