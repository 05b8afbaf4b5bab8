/*
 * Converts the data, ack and control payloads between structs and big-endian bytes, and screens an
 * incoming datagram by its header alone. Each writer and its reader share fixed offsets, so a
 * change on one side needs the same change on the other. The readers check lengths and return a
 * failure for malformed input, while the writers rely on the caller for sizes and ranges that fit.
 * An ack also has a variable tail that lists packet number ranges downwards from the largest one.
 */
#include "vantoro/proto/lane_packet.hpp"

#include "vantoro/proto/varint.hpp"
#include "vantoro/util/byte_order.hpp"

namespace vantoro::proto {

namespace {

// Lets encode_ack test for room before it writes a number. The size steps are 1, 2, 4 and 8 bytes:
// 63 takes one byte, 64 takes two and 16384 takes four. They must agree with what put_varint
// writes.
size_t varint_len(uint64_t v) {
    if (v < (uint64_t{1} << 6)) return 1;
    if (v < (uint64_t{1} << 14)) return 2;
    if (v < (uint64_t{1} << 30)) return 4;
    return 8;
}

}  // namespace

// The session is compared before the kind, so a hello that carries another conn_id is reported as
// a packet for another session.
Result<PacketHeader> check_lane_datagram(std::span<const uint8_t> datagram, uint32_t conn_id) {
    auto header = decode_header(datagram);
    if (!header) return header;
    if (header->conn_id != conn_id) return fail("packet for another session");
    if (header->kind == static_cast<uint8_t>(PacketKind::Hello) ||
        header->kind == static_cast<uint8_t>(PacketKind::HelloReply))
        return fail("hello");
    return header;
}

// The payload must hold at least 16 bytes, since the size is not checked here.
void write_data_fields(std::span<uint8_t> payload, const DataFields& f) {
    uint8_t* p = payload.data();
    put_be(p, f.reserved, 4);
    put_be(p + 4, f.sender_clock_us, 4);
    put_be(p + 8, f.block_index, 8);
}

Result<DataFields> read_data_fields(std::span<const uint8_t> payload) {
    if (payload.size() < kDataFieldsLen) return fail("data packet too short");
    const uint8_t* p = payload.data();
    DataFields f;
    f.reserved = static_cast<uint32_t>(get_be(p, 4));
    f.sender_clock_us = static_cast<uint32_t>(get_be(p + 4, 4));
    f.block_index = get_be(p + 8, 8);
    return f;
}

// Ranges must be sorted from highest to lowest with a gap between neighbours, and the first must
// end at f.largest_pn, because decode_ack rebuilds everything from that number. The first range is
// written without a look at max_payload; the limit only decides how many further pairs fit.
// Returns the number of those pairs.
size_t encode_ack(const AckFields& f, std::span<const PnRange> ranges, size_t max_payload,
                  std::vector<uint8_t>& out) {
    out.assign(kAckFixedLen, 0);
    uint8_t* p = out.data();
    put_be(p, f.largest_pn, 8);
    put_be(p + 8, f.ack_delay_us, 4);
    put_be(p + 12, f.receiver_clock_us, 4);
    put_be(p + 16, f.bytes_received, 8);
    put_be(p + 24, f.min_one_way_us, 4);
    put_be(p + 28, f.data_packets, 4);
    put_be(p + 32, f.send_limit, 8);
    if (ranges.empty()) return 0;
    put_varint(out, ranges[0].last - ranges[0].first + 1);
    size_t pairs = 0;
    for (size_t i = 1; i < ranges.size() && i < kMaxAckRanges; ++i) {
        // Gap counts the missing numbers between two ranges. With 8..10 followed by 3..5 it is 8 -
        // 5 - 1 = 2, for 6 and 7, and the length is 3.
        uint64_t gap = ranges[i - 1].first - ranges[i].last - 1;
        uint64_t len = ranges[i].last - ranges[i].first + 1;
        if (out.size() + varint_len(gap) + varint_len(len) > max_payload) break;
        put_varint(out, gap);
        put_varint(out, len);
        ++pairs;
    }
    // The count is known only after the loop, so it goes into its zeroed place now. The pointer is
    // fetched again because appending may have moved the buffer.
    put_be(out.data() + 40, pairs, 2);
    return pairs;
}

Result<AckFields> decode_ack(std::span<const uint8_t> payload, std::vector<PnRange>& ranges) {
    ranges.clear();
    if (payload.size() < kAckFixedLen) return fail("ack too short");
    const uint8_t* p = payload.data();
    AckFields f;
    f.largest_pn = get_be(p, 8);
    if (f.largest_pn > kMaxPacketNumber) return fail("ack packet number out of range");
    f.ack_delay_us = static_cast<uint32_t>(get_be(p + 8, 4));
    f.receiver_clock_us = static_cast<uint32_t>(get_be(p + 12, 4));
    f.bytes_received = get_be(p + 16, 8);
    f.min_one_way_us = static_cast<uint32_t>(get_be(p + 24, 4));
    f.data_packets = static_cast<uint32_t>(get_be(p + 28, 4));
    f.send_limit = get_be(p + 32, 8);
    uint64_t extra = get_be(p + 40, 2);
    // An ack of exactly the fixed length has no ranges, which is what encode_ack produces for an
    // empty list.
    if (payload.size() == kAckFixedLen) return f;

    auto first_len = read_varint(payload, kAckFixedLen);
    if (!first_len) {
        ranges.clear();
        return fail("truncated number");
    }
    // The first range may reach down to packet 0 but not below: with largest_pn 10 a length of 11
    // gives 0..10, and 12 is refused.
    if (first_len->value == 0 || first_len->value > f.largest_pn + 1)
        return fail("bad first ack range");
    size_t pos = first_len->next;
    uint64_t first = f.largest_pn + 1 - first_len->value;
    ranges.push_back({first, f.largest_pn});
    for (uint64_t i = 0; i < extra; ++i) {
        auto gap = read_varint(payload, pos);
        if (!gap) {
            ranges.clear();
            return fail("truncated number");
        }
        auto len = read_varint(payload, gap->next);
        if (!len) {
            ranges.clear();
            return fail("truncated number");
        }
        pos = len->next;
        // A gap or length near 2^64 would wrap; either way the range would
        // fall below packet number 0.
        if (len->value == 0 || gap->value > first || len->value > first - gap->value) {
            ranges.clear();
            return fail("bad ack range");
        }
        // Undoes the encoder's arithmetic: with first at 8, a gap of 2 and a length of 3 give last
        // = 5 and lo = 3. The check above leaves at least one number below the gap, so neither
        // subtraction wraps.
        uint64_t last = first - gap->value - 1;
        uint64_t lo = first - gap->value - len->value;
        ranges.push_back({lo, last});
        first = lo;
    }
    return f;
}

// The message length has a two-byte field, so a message must not exceed 65535 bytes. It must not
// point into out either, which is overwritten first.
void encode_control(uint32_t seq, uint32_t ack, std::span<const uint8_t> message,
                    std::vector<uint8_t>& out) {
    out.assign(kControlFixedLen, 0);
    put_be(out.data(), seq, 4);
    put_be(out.data() + 4, ack, 4);
    put_be(out.data() + 8, message.size(), 2);
    out.insert(out.end(), message.begin(), message.end());
}

Result<ControlFields> decode_control(std::span<const uint8_t> payload) {
    if (payload.size() < kControlFixedLen) return fail("control packet too short");
    const uint8_t* p = payload.data();
    ControlFields f;
    f.seq = static_cast<uint32_t>(get_be(p, 4));
    f.ack = static_cast<uint32_t>(get_be(p + 4, 4));
    size_t len = static_cast<size_t>(get_be(p + 8, 2));
    if (payload.size() < kControlFixedLen + len) return fail("control packet length is wrong");
    // The message is a view into payload and is valid only as long as that buffer. Bytes beyond
    // the stated length are left out of it.
    f.message = payload.subspan(kControlFixedLen, len);
    return f;
}

}  // namespace vantoro::proto
