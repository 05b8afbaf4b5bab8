/*
 * Pins the byte layouts of lane packets and the limits their readers enforce, and checks how text
 * is shortened before it goes to the peer. Encoders fill a buffer that the matching decoder reads
 * back, while refusals are provoked with bytes patched or cut by hand. Buffers and range lists are
 * reused between calls, so the tests also rely on encoders and decoders replacing old contents.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/proto/peer_text.hpp"

using namespace vantoro;
using namespace vantoro::proto;

namespace {
// Ranges are inclusive {low, high} pairs, listed from the highest packet number down.
std::vector<uint8_t> ack_payload(const AckFields& f, std::vector<PnRange> ranges,
                                 size_t max_payload = 1440) {
    std::vector<uint8_t> out;
    encode_ack(f, ranges, max_payload, out);
    return out;
}
}  // namespace

TEST(LaneDatagram, ChecksBeforeOpening) {
    auto datagram = [](uint8_t byte0, uint32_t conn, uint64_t pn, size_t len) {
        std::vector<uint8_t> d(len, 0);
        if (len >= 16) {
            encode_header({pn, conn, static_cast<uint8_t>(byte0 & 0x0F), 1}, d);
            // The high half of byte 0 is the version and the low half the kind. It is overwritten
            // after encoding so that versions 2 and 4 can be produced.
            d[0] = byte0;
        }
        return d;
    };
    // The limits are tested from both sides: 31 bytes are too short and 32 pass, packet number
    // 2^62 is refused and 2^62 - 1 passes. Kinds 1 and 2 are turned away as hellos, while 3 and 15
    // are accepted.
    struct Case {
        std::vector<uint8_t> d;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {datagram(0x33, 7, 1, 31), "packet too short"},
        {datagram(0x23, 7, 1, 40), "unknown protocol version 2"},
        {datagram(0x43, 7, 1, 40), "unknown protocol version 4"},
        {datagram(0x33, 7, uint64_t{1} << 62, 40), "packet number out of range"},
        {datagram(0x33, 8, 1, 40), "packet for another session"},
        {datagram(0x31, 7, 1, 40), "hello"},
        {datagram(0x32, 7, 1, 40), "hello"},
        {datagram(0x33, 7, 1, 32), nullptr},
        {datagram(0x3F, 7, (uint64_t{1} << 62) - 1, 40), nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_lane_datagram(c.d, 7);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().to_string();
        }
    }
}

TEST(DataPacket, FieldsRoundTrip) {
    // The fields take 16 bytes: 4 reserved, 4 of clock and 8 of block index, high byte first. The
    // 0xEE filler shows that the block after them is left untouched.
    std::vector<uint8_t> p(16 + 5, 0xEE);
    write_data_fields(p, {0, 0xDEADBEEF, 0x0102030405060708ull});
    EXPECT_EQ(p[4], 0xDE);
    EXPECT_EQ(p[15], 0x08);
    EXPECT_EQ(p[16], 0xEE);
    auto f = read_data_fields(p).value();
    EXPECT_EQ(f.reserved, 0u);
    EXPECT_EQ(f.sender_clock_us, 0xDEADBEEFu);
    EXPECT_EQ(f.block_index, 0x0102030405060708ull);
    EXPECT_EQ(read_data_fields(std::span(p).first(15)).error().to_string(),
              "data packet too short");
}

TEST(AckPacket, RangesEncodeAsLengthsAndGaps) {
    // The first field, 20, is also the top of the first range, so the wire needs only lengths and
    // gaps: 10..20 is length 11, the missing 6..9 are gap 4, and 0..5 is length 6. The count at
    // bytes 40 and 41 leaves out the first range.
    AckFields f{20, 7, 9, 123456, 300, 4, 1 << 20};
    auto p = ack_payload(f, {{10, 20}, {0, 5}});
    ASSERT_EQ(p.size(), 45u);
    EXPECT_EQ(p[40], 0);
    EXPECT_EQ(p[41], 1);  // extra ranges
    EXPECT_EQ(p[42], 11);
    EXPECT_EQ(p[43], 4);
    EXPECT_EQ(p[44], 6);
    std::vector<PnRange> ranges;
    EXPECT_EQ(decode_ack(p, ranges).value(), f);
    EXPECT_EQ(ranges, (std::vector<PnRange>{{10, 20}, {0, 5}}));

    p = ack_payload({5}, {{5, 5}, {0, 3}});
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 42, p.end()), (std::vector<uint8_t>{1, 1, 4}));
    ASSERT_TRUE(decode_ack(p, ranges));
    EXPECT_EQ(ranges, (std::vector<PnRange>{{5, 5}, {0, 3}}));
}

TEST(AckPacket, ReaderRefusals) {
    std::vector<PnRange> ranges;
    // With nothing after the 42 fixed bytes, the ack carries no ranges at all; a count of 0
    // followed by more bytes still has a first range.
    std::vector<uint8_t> bare = ack_payload({9}, {});
    ASSERT_EQ(bare.size(), 42u);
    EXPECT_TRUE(decode_ack(bare, ranges));
    EXPECT_TRUE(ranges.empty());

    // Patches the count and appends raw range bytes, which allows combinations that do not fit
    // together.
    auto with = [&](uint64_t largest, uint16_t extra, std::vector<uint8_t> tail) {
        auto p = ack_payload({largest}, {});
        p[40] = static_cast<uint8_t>(extra >> 8);
        p[41] = static_cast<uint8_t>(extra);
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // Counting runs down from the largest number. With largest 9, {1, 1, 8} takes packet 9, skips
    // 8 and covers 7..0; a last length of 9 would pass 0. A gap of 9 uses up 8..0 and leaves
    // nothing for the next range. The byte 0x40 announces a two-byte number whose second byte is
    // absent.
    struct Case {
        std::vector<uint8_t> p;
        const char* error;
    } cases[] = {
        {std::vector<uint8_t>(41, 0), "ack too short"},
        {with(uint64_t{1} << 62, 0, {}), "ack packet number out of range"},
        {with(9, 0, {10}), nullptr},  // length largest + 1 reaches packet 0
        {with(9, 0, {11}), "bad first ack range"},
        {with(9, 0, {0}), "bad first ack range"},
        {with(9, 0, {0x40}), "truncated number"},
        {with(9, 1, {1, 1}), "truncated number"},
        {with(9, 1, {1, 1, 0}), "bad ack range"},
        {with(9, 1, {1, 1, 9}), "bad ack range"},  // would reach below 0
        {with(9, 1, {1, 1, 8}), nullptr},          // reaches exactly 0
        {with(9, 1, {1, 9, 1}), "bad ack range"},  // the gap alone passes 0
        {with(9, 0, {1, 0xFF, 0xFF}), nullptr},    // bytes after the ranges are ignored
    };
    for (const auto& c : cases) {
        auto r = decode_ack(c.p, ranges);
        if (c.error) {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().to_string();
        }
    }
}

TEST(AckPacket, StaysWithinTheDatagramAndTwoHundredRanges) {
    // Every other packet number received: each pair costs two bytes.
    std::vector<PnRange> many;
    for (uint64_t pn = 2000; pn-- > 0;)
        if (pn % 2 == 0) many.push_back({pn, pn});
    std::vector<uint8_t> out;
    // The result counts the pairs after the first range, so 199 means 200 ranges. They need 42 + 1
    // + 199 * 2 = 441 bytes, so the range limit stops the encoder here, not the room.
    EXPECT_EQ(encode_ack({1998}, many, 1440, out), 199u);
    EXPECT_LE(out.size(), 1440u);

    // Large gaps cost more: the room runs out first.
    std::vector<PnRange> spread;
    // A gap of 3,999,999,999 is above 2^30 and takes eight bytes, so a pair costs nine and at most
    // 155 pairs fit beside the first 43 bytes.
    for (uint64_t i = 1000; i-- > 0;) spread.push_back({i * 4'000'000'000, i * 4'000'000'000});
    size_t pairs = encode_ack({999 * 4'000'000'000ull}, spread, 1440, out);
    EXPECT_LE(out.size(), 1440u);
    EXPECT_LT(pairs, 199u);
    std::vector<PnRange> back;
    ASSERT_TRUE(decode_ack(out, back));
    EXPECT_EQ(back.size(), pairs + 1);
    // When room runs out, the lowest ranges are the ones dropped.
    EXPECT_EQ(back.back(), spread[pairs]);
}

TEST(ControlPacket, LayoutAndLengthChecks) {
    std::vector<uint8_t> out;
    // An empty message is valid and leaves just the 10 fixed bytes.
    encode_control(0, 3, {}, out);
    EXPECT_EQ(out.size(), 10u);
    auto f = decode_control(out).value();
    EXPECT_EQ(f.seq, 0u);
    EXPECT_EQ(f.ack, 3u);
    EXPECT_TRUE(f.message.empty());

    std::string msg = R"({"t":"eof","blocks":1,"bytes":2})";
    encode_control(1, 0, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), out);
    out.push_back('x');  // bytes after the message are ignored
    f = decode_control(out).value();
    EXPECT_EQ(std::string(f.message.begin(), f.message.end()), msg);
    EXPECT_EQ(decode_control(std::span(out).first(9)).error().to_string(),
              "control packet too short");
    // One byte less than the stated message length is refused, whereas surplus bytes are not.
    EXPECT_EQ(decode_control(std::span(out).first(10 + msg.size() - 1)).error().to_string(),
              "control packet length is wrong");
}

TEST(PeerText, CutAtCharacterBoundaries) {
    // The limit counts bytes, and a character that would cross it is dropped whole: two euro signs
    // need 6 bytes, so a limit of 5 keeps one.
    EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
    EXPECT_EQ(cut_at_char_boundary("abc", 2), "ab");
    EXPECT_EQ(cut_at_char_boundary("a\u00e4b", 2), "a");  // ä is two bytes
    EXPECT_EQ(cut_at_char_boundary("a\u00e4b", 3), "a\u00e4");
    EXPECT_EQ(cut_at_char_boundary("\u20ac\u20ac", 5), "\u20ac");  // € is three bytes
    EXPECT_EQ(cut_at_char_boundary("\U0001F600x", 3), "");
    EXPECT_EQ(cut_at_char_boundary("", 0), "");
}

TEST(PeerText, ErrorsAndRefusalsFitTheirRoomWithoutPaths) {
    std::string long_text = "cannot open /home/user/secret/plan.txt: ";
    // Each round adds 3 bytes of text but 4 of JSON, because the quote gains a backslash. That
    // makes 1600 bytes, more than the largest room, so the text must be cut by its encoded size.
    for (int i = 0; i < 400; ++i) long_text += "\u00e4\"";  // escapes grow in JSON
    for (size_t room : {size_t{64}, size_t{200}, size_t{1210}}) {
        Msg e = error_for_peer(long_text, room);
        std::string json = msg_to_json(e);
        EXPECT_LE(json.size(), room);
        const auto& text = std::get<msg::Error>(e).msg;
        EXPECT_EQ(text.find("/home"), std::string::npos);
        EXPECT_TRUE(msg_from_json(json)) << json;  // still valid UTF-8 and JSON
        Msg r = reject_for_peer(long_text, room);
        EXPECT_LE(msg_to_json(r).size(), room);
    }
    Msg small = error_for_peer("disk full", 1210);
    EXPECT_EQ(std::get<msg::Error>(small).msg, "disk full");
}
