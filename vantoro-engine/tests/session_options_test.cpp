/*
 * Checks how the options of a transfer are copied and how they are derived from a job's few
 * values. A clone gets its own plain fields but holds the same shared objects, so a limit set
 * through one record is seen through the other. The job conversion turns bits into bytes per
 * second and fills in defaults and bounds.
 */
#include <gtest/gtest.h>

#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/engine/session/options.hpp"

namespace vantoro::engine {
namespace {

TEST(XferOptions, CopyIsIndependentButSharesTheReceiveLimit) {
    XferOptions a;
    a.transport = "udp";
    a.receive_limit = std::make_shared<std::atomic<uint64_t>>(0);
    XferOptions b = clone_xfer_options(a);
    // Changes to the clone's plain fields must not reach the record it came from.
    b.transport = "tcp";
    b.lanes = 7;
    EXPECT_EQ(a.transport, "udp");
    EXPECT_EQ(a.lanes, 0u);

    // Checked in both directions, since both records point to one atomic value.
    b.receive_limit->store(1'000'000);
    EXPECT_EQ(a.receive_limit->load(), 1'000'000u);
    a.receive_limit->store(5);
    EXPECT_EQ(b.receive_limit->load(), 5u);

    // The route share is shared too.
    a.multi_route_share = std::make_shared<RouteShare>();
    XferOptions c = clone_xfer_options(a);
    EXPECT_EQ(c.multi_route_share.get(), a.multi_route_share.get());

    // The shared value outlives the record it was made for.
    auto limit = a.receive_limit;
    // Clearing the first record drops only its own reference; the clone still keeps the value
    // alive.
    a = XferOptions{};
    EXPECT_EQ(b.receive_limit.get(), limit.get());
}

TEST(XferOptions, JobValues) {
    struct Case {
        uint64_t max_rate_bits;
        uint64_t lanes;
        double max_rate;
        double start_rate;
        uint64_t want_lanes;
        uint64_t streams;
    };
    // Rates are divided by 8: 800'000 bits become 100'000 bytes, while 64'000 would give 8'000 and
    // is raised to 12'500. The start rate is 2'500'000 unless the maximum is lower. Lanes stop at
    // 16, and 0 lanes stay 0 but give 8 streams.
    const Case cases[] = {
        {800'000, 4, 100'000, 100'000, 4, 4},
        {64'000, 4, 12'500, 12'500, 4, 4},  // the floor
        {0, 0, 3'125'000'000, 2'500'000, 0, 8},
        {0, 40, 3'125'000'000, 2'500'000, 16, 16},
        {1'000'000'000, 16, 125'000'000, 2'500'000, 16, 16},
    };
    for (const auto& c : cases) {
        const XferOptions o = xfer_options_for_job({"", c.max_rate_bits, c.lanes, nullptr});
        EXPECT_DOUBLE_EQ(o.max_rate, c.max_rate) << c.max_rate_bits;
        EXPECT_DOUBLE_EQ(o.start_rate, c.start_rate) << c.max_rate_bits;
        EXPECT_EQ(o.lanes, c.want_lanes) << c.lanes;
        EXPECT_EQ(o.streams, c.streams) << c.lanes;
    }
    const XferOptions o = xfer_options_for_job({"tcp", 0, 0, nullptr});
    EXPECT_EQ(o.transport, "tcp");
    EXPECT_EQ(o.tcp_cc, "bbr");
    EXPECT_FALSE(o.expect_rate.has_value());
    EXPECT_EQ(o.gso, 64u);
    EXPECT_EQ(o.mtu, 0u);
    EXPECT_TRUE(o.verify && o.progress && o.resume);
    EXPECT_FALSE(o.fsync);
    EXPECT_EQ(xfer_options_for_job({"udp", 0, 0, nullptr}).transport, "udp");
    // A transport name that is neither udp nor tcp falls back to auto.
    EXPECT_EQ(xfer_options_for_job({"https", 0, 0, nullptr}).transport, "auto");
}

}  // namespace
}  // namespace vantoro::engine
