#include "receiver/receive_lane.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "conn/lane_packets.hpp"
#include "debug.hpp"
#include "platform/lane_thread.hpp"
#include "ranges/received_ranges.hpp"
#include "receiver/acks.hpp"
#include "receiver/item_control.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/platform/socket_waits.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {

namespace {

constexpr uint64_t kRoundDatagrams = 1024;
constexpr uint32_t kAckEvery = 32;
constexpr uint64_t kSilenceNs = 30'000'000'000;
// A lane that emptied its socket after a round of at least kGatherAfter
// datagrams (a stream of bursts, not a trickle) sleeps kGatherNs before it
// reads again instead of waiting for the next datagram: while data streams,
// a wait on the socket ends with every burst, and each such wake-up costs
// about as much as the receive it leads to. The sleep lets two or three
// bursts gather for one wake-up and one receive. The sleep never passes the
// lane's next deadline (an acknowledgement due 1 ms after the last, a control
// resend), and acknowledgements still go out every kAckEvery datagrams.
constexpr uint64_t kGatherAfter = 8;
constexpr uint64_t kGatherNs = 400'000;
// A lane's writer gathers the blocks that follow each other into buffers and
// hands a buffer on when a block does not fit it. A lane that stored nothing
// for this long hands on what it holds: a block kept back can be what the
// sink waits for before it grants the sender more (the head of a folder's
// index, resent once everything else up to the grant has come), and then
// nothing else would ever arrive to push it out.
constexpr uint64_t kHandOnIdleNs = 10'000'000;

// What the data checks say about a data packet before its number is recorded.
enum class DataVerdict : uint8_t {
    Store,      // a block to store (or a duplicate of a stored one)
    CountOnly,  // reserved word set: counted, no block
    Ignore,     // block beyond the item: counted, nothing stored
    Unstorable  // not recorded, so the sender sends it again
};

struct DataCheck {
    DataVerdict verdict = DataVerdict::Unstorable;
    proto::DataFields fields{};
    uint64_t offset = 0;
    bool beyond_reach = false;           // far past what was written: a bad packet
    std::optional<uint64_t> wrong_size;  // the size expected of a block that had another
};

bool item_open_for(const ReceiveLane& lane, const ReceiveLeadContext* lead) {
    if (lead) return lead->item_phase != ItemPhase::Idle;
    return lane.shared->item_open.load() && lane.writer != nullptr;
}

// What the data fields and the block's size say, with no effect on the lane.
DataCheck judge_data(const ReceiveLane& lane, const proto::DataFields& fields, uint64_t got) {
    DataCheck c;
    c.fields = fields;
    if (fields.reserved != 0) {
        c.verdict = DataVerdict::CountOnly;
        return c;
    }
    const ReceiveShared& s = *lane.shared;
    uint64_t block_count = s.block_count.load();
    uint64_t i = fields.block_index;
    if (block_count != kUnknown && i >= block_count) {
        c.verdict = DataVerdict::Ignore;
        return c;
    }
    unsigned __int128 offset = static_cast<unsigned __int128>(i) * s.block_size;
    unsigned __int128 reach = static_cast<unsigned __int128>(lane.written_mark) +
                              2 * static_cast<unsigned __int128>(s.window);
    if (offset > reach) {
        c.beyond_reach = true;
        return c;
    }
    c.offset = static_cast<uint64_t>(offset);
    uint64_t item_size = s.item_size.load();
    uint64_t expected = s.block_size;
    if (item_size != kUnknown)
        expected = std::min(s.block_size, item_size > c.offset ? item_size - c.offset : 0);
    if (got != expected) {
        c.wrong_size = expected;
        return c;
    }
    c.verdict = DataVerdict::Store;
    return c;
}

DataCheck check_data(ReceiveLane& lane, const ReceiveLeadContext* lead,
                     std::span<const uint8_t> payload) {
    DataCheck c;
    if (!item_open_for(lane, lead)) return c;
    auto fields = proto::read_data_fields(payload);
    if (!fields) return c;
    uint64_t got = payload.size() - proto::kDataFieldsLen;
    c = judge_data(lane, *fields, got);
    if (c.beyond_reach) ++lane.conn.bad_packets;
    if (c.wrong_size) {
        ++lane.conn.bad_packets;
        if (!lane.lane_error)
            lane.lane_error =
                Error("block " + std::to_string(fields->block_index) + " arrived with " +
                      std::to_string(got) + " bytes instead of " + std::to_string(*c.wrong_size));
    }
    return c;
}

// Room a writer lent for the block of the packet being opened: the block is
// decrypted straight into it rather than into the datagram and copied after.
// Given back unless the block is stored.
class LentRoom {
  public:
    explicit LentRoom(BlockWriter* writer) : writer_(writer) {}
    ~LentRoom() {
        if (lent_) writer_->drop_room();
    }
    LentRoom(const LentRoom&) = delete;
    LentRoom& operator=(const LentRoom&) = delete;

    std::span<uint8_t> take(uint64_t offset, size_t len) {
        std::span<uint8_t> room = writer_->room_at(offset, len);
        if (room.size() != len || len == 0) {
            if (!room.empty()) writer_->drop_room();
            return {};
        }
        lent_ = true;
        return room;
    }
    bool holds() const { return lent_; }
    void keep() {
        writer_->keep_room();
        lent_ = false;
    }

  private:
    BlockWriter* writer_;
    bool lent_ = false;
};

BlockWriter* lending_writer(ReceiveLane& lane, ReceiveLeadContext* lead) {
    if (lead) return lead->sink ? lead->sink->own_writer() : nullptr;
    return lane.writer.get();
}

void count_data(ReceiveLane& lane, size_t datagram_len, uint32_t now_us, uint32_t sender_clock) {
    ++lane.data_since_ack;
    lane.bytes_received += datagram_len;
    uint32_t sample = now_us - sender_clock;
    if (!lane.one_way_min || static_cast<int32_t>(sample - *lane.one_way_min) < 0)
        lane.one_way_min = sample;
}

void store_block(ReceiveLane& lane, ReceiveLeadContext* lead, const DataCheck& c,
                 std::span<const uint8_t> payload, LentRoom& room) {
    ReceiveShared& s = *lane.shared;
    if (s.done_bits.set(c.fields.block_index)) {
        ++lane.dup_blocks;
        return;
    }
    std::span<const uint8_t> bytes = payload.subspan(proto::kDataFieldsLen);
    if (room.holds()) {
        room.keep();
    } else {
        Result<void> w = lead ? lead->sink->write_at(c.offset, bytes)
                              : lane.writer->queue_block_write(c.offset, bytes);
        if (!w) {
            lane.lane_error = std::move(w).error();
            return;
        }
    }
    ++lane.blocks_written;
    lane.bytes_written += bytes.size();
}

void handle_datagram(ReceiveLane& lane, ReceiveLeadContext* lead, std::span<uint8_t> datagram,
                     uint64_t now, uint32_t now_us) {
    BlockWriter* writer = lending_writer(lane, lead);
    LentRoom room(writer);
    // Judged on the data fields before the tag is checked: only room is
    // taken, and the same checks run again once the packet is authentic.
    auto place = [&](std::span<const uint8_t> head) -> std::span<uint8_t> {
        auto fields = proto::read_data_fields(head);
        if (!fields || !item_open_for(lane, lead)) return {};
        const uint64_t len = datagram.size() - proto::kDataPacketOverhead;
        DataCheck c = judge_data(lane, *fields, len);
        if (c.verdict != DataVerdict::Store || lane.shared->done_bits.test(fields->block_index))
            return {};
        return room.take(c.offset, len);
    };
    const proto::PlaceRest placer(place);
    auto opened = open_lane_datagram(lane.conn, datagram, writer ? &placer : nullptr);
    if (!opened) {
        ++lane.conn.bad_packets;
        return;
    }
    auto kind = static_cast<proto::PacketKind>(opened->header.kind);
    std::optional<DataCheck> data;
    if (kind == proto::PacketKind::Data) {
        data = check_data(lane, lead, opened->payload);
        if (data->verdict == DataVerdict::Unstorable) return;
    }
    uint64_t pn = opened->header.pn;
    bool was_empty = lane.ranges.empty();
    uint64_t previous_highest = was_empty ? 0 : lane.ranges.back().last;
    if (record_packet_number(lane.ranges, lane.floor_pn, pn) == PacketSeen::Duplicate) {
        ++lane.dup_packets;
        return;
    }
    ++lane.since_ack;
    ++lane.packets;
    lane.conn.last_recv_at = now;
    if (was_empty || pn > previous_highest) lane.largest_at = now;

    if (data) {
        count_data(lane, datagram.size(), now_us, data->fields.sender_clock_us);
        if (data->verdict == DataVerdict::Store)
            store_block(lane, lead, *data, opened->payload, room);
        return;
    }
    if (kind != proto::PacketKind::Control) return;
    auto m = take_control_message(lane.conn, opened->payload, lane.lane_error);
    if (m && lead) handle_item_message(lane, *lead, *m, now);
}

// Hands the blocks the lane's writer gathers to the sink's writers.
Result<void> hand_on_held(ReceiveLane& lane, ReceiveLeadContext* lead) {
    lane.holding = false;
    BlockWriter* writer = lending_writer(lane, lead);
    if (!writer) return {};
    return writer->flush_block_writes();
}

bool receiving_item(const ReceiveLane& lane, const ReceiveLeadContext* lead) {
    if (lead) return lead->item_phase == ItemPhase::Receiving;
    const ReceiveShared& s = *lane.shared;
    uint64_t count = s.block_count.load();
    return s.item_open.load() && (count == kUnknown || s.blocks_done.load() < count);
}

}  // namespace

uint64_t lane_written_count(const ReceiveLane& lane, const ReceiveLeadContext* lead) {
    if (lead) return lead->sink ? lead->sink->written_bytes() : 0;
    return lane.sink_state ? lane.sink_state->load() : 0;
}

Result<RoundEnd> receiver_lane_loop(ReceiveLane& lane, RecvPool& pool, ReceiveLeadContext* lead) {
    ReceiveShared& s = *lane.shared;
    if (lead && stop_requested(lead->stop)) return fail(stopped_here_error());
    if (!lead && lane.setup_rx) {
        LaneSetup setup;
        if (lane.setup_rx->try_recv(setup) == RecvStatus::Ok) {
            lane.writer = std::move(setup.writer);
            lane.sink_state = std::move(setup.sink_state);
            lane.setup_rx.reset();
        }
    }
    // The lane's times are read on its socket's clock, as its waits are measured.
    Clock& clock = *lane.conn.socket.clock;
    uint64_t t0 = clock.now_ns();
    uint64_t now = t0;
    uint64_t handled = 0;
    uint64_t batches = 0;
    // The socket was found empty: the round ends with a wait, not with another
    // receive that would only find it empty again.
    bool drained = false;
    for (;;) {
        size_t n = VT_TRY(udp_recv_batch(lane.conn.socket, pool));
        if (n == 0) {
            drained = true;
            break;
        }
        ++batches;
        now = clock.now_ns();
        uint32_t now_us = static_cast<uint32_t>(now / 1000);
        lane.written_mark = lane_written_count(lane, lead);
        // A receive can hand over a coalesced run of many datagrams: the
        // acknowledgement goes out every kAckEvery of them all the same.
        for (size_t i = 0; i < n; ++i) {
            handle_datagram(lane, lead, pool.datagram(i), now, now_us);
            if (lane.data_since_ack >= kAckEvery) VT_TRY(send_ack(lane, lane.written_mark, now));
        }
        handled += n;
        if (s.stopped.load() || handled >= kRoundDatagrams) break;
        // Fewer buffers filled than offered: the socket is empty, and asking
        // again would only cost a system call.
        if (pool.filled < pool.count) {
            drained = true;
            break;
        }
    }
    uint64_t recv_done = clock.now_ns();
    if (lane.blocks_written != 0) {
        lane.holding = true;
        lane.stored_at = now;
        s.bytes_done.fetch_add(lane.bytes_written);
        s.blocks_done.fetch_add(lane.blocks_written);
        lane.blocks_written = 0;
        lane.bytes_written = 0;
    }
    if (lane.lane_error) return std::unexpected(std::move(*lane.lane_error));
    if (s.stopped.load()) {
        std::lock_guard lk(s.error_lock);
        if (s.first_error) return fail(*s.first_error);
        return RoundEnd::Stop;
    }
    now = clock.now_ns();
    if (now - t0 > 20 * kMs) {
        ++lane.stalls;
        double ms = static_cast<double>(now - t0) / 1e6;
        lane.stall_ms += ms;
        if (debug_enabled()) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "lane %llu stall: %.1f ms (recv %.1f ms, %llu packets in %llu messages, "
                          "%zu ack ranges)",
                          static_cast<unsigned long long>(lane.lane_index), ms,
                          static_cast<double>(recv_done - t0) / 1e6,
                          static_cast<unsigned long long>(handled),
                          static_cast<unsigned long long>(batches), lane.ranges.size());
            debug_line(text);
        }
    }

    // Acknowledgements, with window updates while the item is being received.
    bool window_update = false;
    if (receiving_item(lane, lead)) {
        CreditGrant g = receive_credit_limit(s, lane_written_count(lane, lead), now);
        window_update = g.limit >= lane.last_limit + g.step;
    }
    if ((lane.since_ack == 0 && window_update) ||
        (lane.since_ack > 0 &&
         (lane.data_since_ack >= kAckEvery || window_update || now - lane.last_ack_at >= kMs)))
        VT_TRY(send_ack(lane, lane_written_count(lane, lead), now));

    if (lead) {
        VT_TRY(item_work(lane, *lead, now));
    } else {
        uint64_t count = s.block_count.load();
        if (s.item_open.load() && count != kUnknown && s.blocks_done.load() >= count) {
            if (lane.since_ack > 0) VT_TRY(send_ack(lane, lane_written_count(lane, lead), now));
            if (lane.writer) {
                auto flushed = lane.writer->flush_block_writes();
                lane.writer.reset();
                if (!flushed) return std::unexpected(std::move(flushed).error());
            }
            return RoundEnd::Stop;
        }
    }

    bool item_active = lead ? lead->item_phase != ItemPhase::Idle : s.item_open.load();
    if (item_active && now - lane.conn.last_send_at >= 1'000 * kMs)
        lane.conn.control.ack_wanted = true;
    std::vector<uint64_t> sent;
    VT_TRY(send_control_packets(lane.conn, now, sent));

    if (lead) {
        RoundEnd end = VT_TRY(receive_item_tick(lane, *lead, now));
        if (end == RoundEnd::Stop) return end;
    }
    if (lane.holding && now - lane.stored_at >= kHandOnIdleNs) VT_TRY(hand_on_held(lane, lead));
    if (now > lane.conn.last_recv_at && now - lane.conn.last_recv_at > kSilenceNs)
        return fail("no packets from the sender for " + std::to_string(kSilenceNs / 1'000'000'000) +
                    " s");

    if (drained) {
        uint64_t deadline = now + (lead ? 50 : 20) * kMs;
        if (lane.since_ack > 0) deadline = std::min(deadline, lane.last_ack_at + kMs);
        const ControlChannel& c = lane.conn.control;
        if (c.in_flight) deadline = std::min(deadline, c.in_flight_sent_at + c.resend_interval);
        if (lane.holding) deadline = std::min(deadline, lane.stored_at + kHandOnIdleNs);
        if (lead && lead->item_phase == ItemPhase::CheckingFile)
            deadline = std::min(deadline, now + 5 * kMs);
        if (lead &&
            (lead->item_phase == ItemPhase::Closing || lead->item_phase == ItemPhase::Lingering))
            deadline = std::min(deadline, lead->phase_deadline);
        uint64_t reading = clock.now_ns();
        if (reading < deadline) {
            if (handled >= kGatherAfter)
                pause_through(*lane.conn.socket.sys, std::min(kGatherNs, deadline - reading));
            else
                wait_lane_socket(lane.conn.socket, deadline - reading);
        }
    }
    return RoundEnd::Continue;
}

Result<void> receive_lane_main(ReceiveLane& lane, ReceiveLeadContext* lead) {
    raise_lane_thread_priority();
    if (!lead) {
        if (auto addr = lane_local_address(lane.conn.socket)) {
            std::lock_guard lk(lane.shared->address_lock);
            lane.shared->lane_addresses.push_back(*addr);
        }
    }
    RecvPool pool = alloc_recv_buffers(lane.conn.socket.recv_segments,
                                       std::max<uint64_t>(lane.conn.datagram_size, 1500));
    for (;;) {
        RoundEnd end = VT_TRY(receiver_lane_loop(lane, pool, lead));
        if (end == RoundEnd::Stop) return {};
    }
}

ReceiveLaneEnd receive_lane_thread(ReceiveLane lane) {
    auto r = receive_lane_main(lane, nullptr);
    ReceiveLaneEnd end;
    if (!r) {
        lane.shared->record_error(r.error());
        end.error = std::move(r).error();
    }
    end.totals = receive_lane_totals(lane);
    return end;
}

Result<void> join_lane_threads(ReceiveLeadContext& lead) {
    auto handles = std::move(lead.lane_threads);
    lead.lane_threads.clear();
    std::optional<Error> kept;
    for (auto& h : handles) {
        auto end = h.join("a lane thread failed");
        if (!end) {
            if (!kept) kept = std::move(end).error();
            continue;
        }
        lead.lane_totals.push_back(end->totals);
        if (end->error && !kept) kept = std::move(end->error);
    }
    if (kept) return std::unexpected(std::move(*kept));
    return {};
}

}  // namespace vantoro::engine
