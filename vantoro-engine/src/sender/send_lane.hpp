#pragma once
// One sending lane. Every lane of a session takes blocks from the same source
// and sends them in short paced bursts bounded by its rate controller, reads
// the receiver's ACKs into its loss recovery and sends lost blocks again; a
// block acknowledged on any lane is done for all. Lane 0 also speaks the item's
// end exchange over its control channel and draws the progress line.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cc/tarnel.hpp"
#include "sender/recovery.hpp"
#include "sender/send_shared.hpp"
#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kSilenceLimitNs = 30'000'000'000;
inline constexpr uint64_t kKeepAliveNs = 1'000'000'000;
inline constexpr uint64_t kChunkBlocks = 736;
inline constexpr uint64_t kWireOverhead = 76;  // lane packet overhead plus IP and UDP headers

struct SendLane {
    SendLane() = default;
    // The controller is taken as made: its sample histories are large, and a
    // default one replaced afterwards would be made and cleared twice.
    SendLane(LaneConn c, TarnelState t) : conn(std::move(c)), tarnel(std::move(t)) {}

    LaneConn conn;
    TarnelState tarnel;
    Recovery rec;
    std::optional<uint64_t> stall_start;
    std::optional<uint64_t> replay_highest;
    unsigned __int128 replay_bits = 0;  // the 128 packet numbers up to the highest
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t wire_bytes = 0;
    uint64_t behind_ns = 0;
    uint64_t blocked_ns = 0;
    std::unique_ptr<PositionedReader> reader;
    bool chunk_active = false;
    uint64_t chunk_next = 0;
    uint64_t chunk_end = 0;
    std::optional<uint32_t> receiver_clock_last;
    std::shared_ptr<SendShared> shared;
    uint64_t lane_index = 0;
    uint64_t batch = 0;  // datagrams per socket send; the configured count until start-up
    uint64_t backoff = 200'000;
    uint64_t item_started_at = 0;
    uint64_t next_send_at = 0;
    // How long past next_send_at the lane's wait may run (see send_bursts).
    uint64_t gather_ns = 0;
    uint64_t stall_limit = 0;
    std::optional<Error> lane_error;
    bool reader_not_ready = false;
    bool stalled = false;
    // Buffers the loop reuses.
    std::vector<uint8_t> burst_buf;
    size_t burst_capacity = 0;
    std::vector<proto::PnRange> ack_ranges;
    std::vector<uint64_t> control_pns;
};

// A lane record with the initial values of a lane about to run.
SendLane new_send_lane(uint64_t index, std::shared_ptr<SendShared> shared, LaneConn conn,
                       std::unique_ptr<PositionedReader> reader, const RateSettings& rates,
                       uint64_t batch_segments, uint64_t now);

// The loop of one lane until the item is done, the session stops or an error
// ends it; lane 0 gets its context, the others none.
Result<void> sender_loop(SendLane& lane, LeadLaneContext* lead);

// The body of the threads of lanes 1 and up: the loop, then the lane's totals
// and its error (recorded as the session's first error too).
struct LaneEnd {
    LaneTotals totals;
    std::optional<Error> error;
};
LaneEnd send_lane_thread(SendLane lane);

// Writes the lane's rate board entry.
void publish_lane_rate(SendLane& lane);

// The lane's counters as it hands them back.
LaneTotals lane_totals(const SendLane& lane);

}  // namespace vantoro::engine
