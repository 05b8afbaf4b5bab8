/*
 * Checks how a lane's settings and a finished send's totals become the figures of a SessionReport.
 * The two helpers fill separate parts of it: fill_udp_report takes what is known from the lane
 * alone, and record_send_outcome adds the totals, rates and ratios.
 */
#include <gtest/gtest.h>

#include "report/udp_report.hpp"

namespace vantoro::engine {
namespace {

TEST(UdpReport, LaneFigures) {
    LaneConn lane;
    lane.peer_addr = *SocketAddress::parse("[2001:db8::5]:7000");
    lane.datagram_size = 1472;
    lane.socket.max_segments = 16;
    lane.socket.sndbuf_granted = 8 << 20;
    lane.socket.rcvbuf_granted = 64 << 20;
    lane.socket.uso_refused = true;
    SessionReport r;
    fill_udp_report(r, lane);
    EXPECT_EQ(r.protocol, "udp");
    EXPECT_EQ(r.protocol_name, "Vantoro (UDP)");
    EXPECT_EQ(r.peer, "[2001:db8::5]:7000");
    // Derived sizes: 1472 datagram bytes plus 28 header bytes make 1500, and 1472 less 48 leaves
    // the 1424 payload bytes of a block.
    EXPECT_EQ(r.ip_packet_size, 1500u);
    EXPECT_EQ(r.block_size, 1424u);
    EXPECT_EQ(r.max_segments, 16u);
    EXPECT_EQ(r.sndbuf_granted, 8 << 20);
    EXPECT_EQ(r.rcvbuf_granted, 64 << 20);
    EXPECT_TRUE(r.uso_refused);
    EXPECT_EQ(r.bytes, 0u);  // the run's figures are not touched here
}

TEST(UdpReport, OutcomeFiguresAndRatios) {
    SendOutcome o;
    o.bytes_done = 250'000'000;
    o.resumed_bytes = 125'000'000;
    o.seconds = 2.0;
    o.sent = 1000;
    o.resent = 50;
    o.lost = 40;
    o.spurious = 10;
    o.min_rtt_ms = 0.25;
    o.mean_rtt_ms = 0.5;
    o.behind_s = 0.125;
    o.lanes = 4;
    o.verified = Verified::Equal;
    SessionReport r;
    record_send_outcome(r, o);
    EXPECT_EQ(r.cc, "tarnel");
    EXPECT_EQ(r.bytes, 250'000'000u);
    // Resumed bytes do not count towards the rate: (250,000,000 - 125,000,000) * 8 bits / 2 s =
    // 500 Mbit/s.
    EXPECT_DOUBLE_EQ(r.mbps, 500.0);
    EXPECT_DOUBLE_EQ(r.resent_ratio, 0.05);
    // Spurious losses are taken off first: (40 - 10) / 1000 sent = 0.03.
    EXPECT_DOUBLE_EQ(r.loss_ratio, 0.03);
    EXPECT_EQ(r.lanes, 4u);
    EXPECT_EQ(r.verified, Verified::Equal);
    ASSERT_NE(r.udp_outcome, nullptr);
    EXPECT_EQ(r.udp_outcome->sent, 1000u);

    // More spurious than lost counts as no loss; no packet sent gives 0 ratios;
    // a receiver that held the whole item moved nothing.
    SendOutcome idle;
    idle.bytes_done = idle.resumed_bytes = 4096;
    idle.seconds = 1.0;
    idle.lost = 1;
    idle.spurious = 3;
    SessionReport s;
    record_send_outcome(s, idle);
    EXPECT_EQ(s.resent_ratio, 0.0);
    EXPECT_EQ(s.loss_ratio, 0.0);
    EXPECT_EQ(s.mbps, 0.0);
}

}  // namespace
}  // namespace vantoro::engine
