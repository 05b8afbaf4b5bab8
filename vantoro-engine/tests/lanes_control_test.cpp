/*
 * Drives the control channel of a connected pair of lanes from both ends. Outgoing messages are
 * queued, sent at times the test chooses and read back from the other end's socket, while incoming
 * payloads are mostly built by hand and given straight to recv_control_packets. Sequence numbers
 * tie the two directions together: a sender keeps one message in flight until its number is
 * acknowledged, and a receiver takes just the next number. The last test measures how long a
 * failing sender waits for its error message to be acknowledged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/lane_packets.hpp"
#include "lanes_pair.hpp"
#include "support/idle_skipping_udp.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;

namespace {

struct Seen {
    uint32_t seq;
    uint32_t ack;
    std::string message;
};

// Every control packet that reached `to`, opened with its keys.
std::vector<Seen> received(LaneConn& to, uint64_t wait_ns = 200 * kMs) {
    // Reading empties the socket, so a later call returns just what arrived since. The first wait
    // may last wait_ns; after each batch another 20 ms are allowed, and an empty read ends the
    // loop.
    std::vector<Seen> out;
    auto pool = alloc_recv_buffers(1, 1500);
    wait_socket_ready(to.socket, false, wait_ns);
    for (;;) {
        size_t n = udp_recv_batch(to.socket, pool).value();
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) {
            auto opened = open_lane_datagram(to, pool.datagram(i));
            // Packets that do not open with the lane's keys, or are of another kind, are skipped
            // rather than failing the test.
            if (!opened || opened->header.kind != 5) continue;
            auto f = proto::decode_control(opened->payload).value();
            out.push_back({f.seq, f.ack, std::string(f.message.begin(), f.message.end())});
        }
        wait_socket_ready(to.socket, false, 20 * kMs);
    }
    return out;
}

// Yields the bare payload, without header or sealing, as recv_control_packets expects it after a
// datagram was opened.
std::vector<uint8_t> control(uint32_t seq, uint32_t ack, std::string_view msg) {
    std::vector<uint8_t> out;
    proto::encode_control(seq, ack,
                          std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), out);
    return out;
}

const std::string kEof = R"({"t":"eof","blocks":1,"bytes":2})";

}  // namespace

TEST(ControlChannel, OneMessageInFlightUntilAcknowledged) {
    auto p = lane_pair();
    std::vector<uint64_t> pns;
    ASSERT_EQ(queue_control_msg(p.client, proto::msg::Eof{1, 2}).value(), 1u);
    ASSERT_EQ(queue_control_msg(p.client, proto::msg::Eof{3, 4}).value(), 2u);
    ASSERT_TRUE(send_control_packets(p.client, 1000, pns));
    // One nanosecond after the first send the resend is not due, and message 2 must wait for
    // message 1, so no packet number is added to pns.
    ASSERT_TRUE(send_control_packets(p.client, 1001, pns));  // not due: nothing
    EXPECT_EQ(pns.size(), 1u);
    auto seen = received(p.server);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 1u);
    EXPECT_EQ(seen[0].message, R"({"t":"eof","blocks":1,"bytes":2})");

    // An acknowledgement of 0 leaves the first message in flight; it is resent.
    EXPECT_FALSE(recv_control_packets(p.client, control(0, 0, "")).value());
    // The resend is due exactly kControlResendNs after the first send. It takes a new packet
    // number but keeps sequence number 1, by which the receiver can tell it is a repeat.
    ASSERT_TRUE(send_control_packets(p.client, 1000 + kControlResendNs, pns));
    seen = received(p.server);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 1u);

    EXPECT_FALSE(recv_control_packets(p.client, control(0, 1, "")).value());
    EXPECT_FALSE(p.client.control.in_flight);
    // This is just 1000 ns after the resend, so message 2 goes out because the acknowledgement
    // freed the slot and not because a timer ran out. The three entries in pns are the first send,
    // the resend and message 2.
    ASSERT_TRUE(send_control_packets(p.client, 2000 + kControlResendNs, pns));
    seen = received(p.server);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 2u);
    EXPECT_EQ(pns.size(), 3u);
}

TEST(ControlChannel, DeliversInOrderOnceAndAcknowledgesDuplicates) {
    auto p = lane_pair();
    auto& c = p.server.control;
    auto got = recv_control_packets(p.server, control(1, 0, kEof)).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<proto::msg::Eof>(*got).bytes, 2u);
    EXPECT_EQ(c.received_seq, 1u);
    EXPECT_TRUE(c.ack_wanted);

    // Cleared by hand so that the next check shows the duplicate itself asking for an
    // acknowledgement. Without one, a sender whose acknowledgement was lost would keep resending.
    c.ack_wanted = false;
    EXPECT_FALSE(recv_control_packets(p.server, control(1, 0, kEof)).value());  // duplicate
    EXPECT_TRUE(c.ack_wanted);
    // Number 3 comes while 2 is still missing, so it is dropped and received_seq stays at 1.
    EXPECT_FALSE(recv_control_packets(p.server, control(3, 0, kEof)).value());  // out of order
    EXPECT_EQ(c.received_seq, 1u);
    EXPECT_TRUE(recv_control_packets(p.server, control(2, 0, kEof + "\n")).value());
    // Trailing text other than white space: acknowledged and lost.
    EXPECT_FALSE(recv_control_packets(p.server, control(3, 0, kEof + "x")).value());
    EXPECT_EQ(c.received_seq, 3u);

    std::vector<uint64_t> pns;
    // With nothing queued and no acknowledgement owed, a send produces no packet.
    c.ack_wanted = false;
    ASSERT_TRUE(send_control_packets(p.server, 5, pns));
    EXPECT_TRUE(pns.empty());
    // An acknowledgement alone travels as sequence number 0 with an empty message, and sending it
    // clears the flag.
    c.ack_wanted = true;
    ASSERT_TRUE(send_control_packets(p.server, 5, pns));
    auto seen = received(p.client);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 0u);
    EXPECT_EQ(seen[0].ack, 3u);
    EXPECT_EQ(seen[0].message, "");
    EXPECT_FALSE(c.ack_wanted);

    EXPECT_EQ(recv_control_packets(p.server, std::vector<uint8_t>(9)).error().to_string(),
              "control packet too short");

    // Taking back message 3 moves received_seq from 3 to 2, so 3 is the next number again. While
    // hold is set it is neither delivered nor acknowledged, which leaves the peer to resend it.
    take_back_last_message(p.server);
    EXPECT_EQ(c.received_seq, 2u);
    EXPECT_TRUE(c.hold);
    EXPECT_FALSE(recv_control_packets(p.server, control(3, 0, kEof)).value());
    EXPECT_FALSE(c.ack_wanted);
}

TEST(ControlChannel, MessagesMustFitOneDatagram) {
    auto p = lane_pair(1, 1252);
    // 42 of the 1252 bytes are overhead, leaving 1210 for the message. A name of 1300 characters
    // cannot fit and leaves nothing in the queue; one of 1000 leaves enough room for the other
    // fields.
    EXPECT_EQ(control_message_room(p.client), 1252u - 42u);
    proto::msg::Offer offer;
    offer.name = std::string(1300, 'n');
    auto r = queue_control_msg(p.client, offer);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("does not fit one datagram"), std::string::npos);
    EXPECT_TRUE(p.client.control.outgoing.empty());
    offer.name = std::string(1000, 'n');
    EXPECT_TRUE(queue_control_msg(p.client, offer));
}

TEST(ControlChannel, LingerEndsOnAcknowledgementOrAfterSixHundredMilliseconds) {
    {
        // Nobody answers: the whole linger passes on made-up time.
        test_support::IdleSkippingUdp udp;
        auto p = lane_pair(42, 1472, test_master(), udp);
        // The lane must read the same clock that the skipped waits advance, otherwise the linger
        // would not see time pass.
        p.client.socket.clock = &udp.clock;
        uint64_t t0 = udp.clock.now_ns();
        ASSERT_TRUE(send_error_and_linger(p.client, "disk full at /srv/data/x.bin"));
        uint64_t took = udp.clock.now_ns() - t0;
        EXPECT_GE(took, 590 * kMs);
        EXPECT_LT(took, 700 * kMs);
        // The linger is already over, and its packets have been waiting in the server's socket, so
        // a short wait is enough.
        auto seen = received(p.server, 10 * kMs);
        // Resent 150 ms apart, each noticed at the next 20 ms wake-up: at 0,
        // 160, 320 and 480 ms.
        ASSERT_EQ(seen.size(), 4u);
        // Each resend carries the same number, and the message names the file without its
        // directories.
        for (const auto& s : seen) {
            EXPECT_EQ(s.seq, 1u);
            EXPECT_EQ(s.message, R"({"t":"error","msg":"disk full at x.bin"})");
        }
    }
    {
        auto p = lane_pair();
        std::thread answer([&] {
            auto seen = received(p.server, 1000 * kMs);
            ASSERT_FALSE(seen.empty());
            // Stands in for recv_control_packets: recording the number and asking for an
            // acknowledgement is enough for the next send to carry it.
            p.server.control.received_seq = seen[0].seq;
            p.server.control.ack_wanted = true;
            std::vector<uint64_t> pns;
            ASSERT_TRUE(send_control_packets(p.server, mono_now_ns(), pns));
        });
        uint64_t t0 = mono_now_ns();
        ASSERT_TRUE(send_error_and_linger(p.client, "stopped"));
        // The unanswered linger above took at least 590 ms, so a shorter time shows that the
        // acknowledgement ended it.
        EXPECT_LT(mono_now_ns() - t0, 590 * kMs);
        answer.join();
    }
}
