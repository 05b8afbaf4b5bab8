/*
 * Holds the start and end of a receiving side: it builds the state the lanes share, sets up each
 * lane around it, and reads a lane's counters out as totals. The shared state must exist before a
 * lane, which keeps it alive through its shared pointer.
 */
#include "vantoro/engine/receiver/receive_shared.hpp"

#include <utility>

namespace vantoro::engine {

void ReceiveShared::record_error(const Error& error) {
    std::lock_guard lk(error_lock);
    // The first error wins; later ones still set the stop flag but don't replace the cause.
    if (!first_error) first_error = error;
    stopped.store(true);
}

std::shared_ptr<ReceiveShared> new_receive_shared(uint64_t datagram_size, uint64_t lanes,
                                                  std::shared_ptr<std::atomic<uint64_t>> limit) {
    auto s = std::make_shared<ReceiveShared>();
    // A datagram no larger than the overhead gives blocks of 1 byte, so the size is never zero.
    s->block_size =
        datagram_size > proto::kDataPacketOverhead ? datagram_size - proto::kDataPacketOverhead : 1;
    s->shared_limit = std::move(limit);
    // With 2 lanes this is 736 * 2 + 1472 = 2944 blocks.
    s->min_credit = (736 * lanes + 1472) * s->block_size;
    s->done_bits.reset();
    return s;
}

ReceiveLane init_receive_lane(uint64_t index, std::shared_ptr<ReceiveShared> shared, LaneConn conn,
                              std::optional<Receiver<LaneSetup>> setup_rx, uint64_t now) {
    ReceiveLane lane;
    lane.conn = std::move(conn);
    lane.setup_rx = std::move(setup_rx);
    lane.ack_scratch.reserve(256);
    lane.ack_buf.reserve(2048);
    lane.shared = std::move(shared);
    lane.lane_index = index;
    lane.largest_at = now;
    lane.last_ack_at = now;
    return lane;
}

ReceiveLaneTotals receive_lane_totals(const ReceiveLane& lane) {
    return {lane.packets,   lane.dup_packets, lane.dup_blocks, lane.conn.bad_packets,
            lane.acks_sent, lane.stalls,      lane.stall_ms};
}

}  // namespace vantoro::engine
