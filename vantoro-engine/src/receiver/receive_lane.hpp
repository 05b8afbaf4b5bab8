#pragma once
// One receiving lane: it reads the lane's datagrams, keeps the record of the
// packet numbers its ACKs report, stores data blocks into the item's sink and
// hands control messages on. Lane 0 also runs the item itself.
//
// A data packet that cannot be stored yet (the lane has no writer, or the
// block lies beyond the window) is neither recorded nor acknowledged, so the
// sender sends it again; one of the wrong length ends the item with an error,
// since sending it again would never help.

#include <cstdint>

#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

enum class RoundEnd : uint8_t { Continue, Stop };

// One round: receive, store, acknowledge, control, item work, wait.
Result<RoundEnd> receiver_lane_loop(ReceiveLane& lane, RecvPool& pool, ReceiveLeadContext* lead);

// Runs rounds until the item is done, the lane fails or the session stops.
Result<void> receive_lane_main(ReceiveLane& lane, ReceiveLeadContext* lead);

// The body of the threads of lanes 1 and up.
ReceiveLaneEnd receive_lane_thread(ReceiveLane lane);

// Joins the threads of lanes 1 and up in start order: their totals go into the
// context; the first error in that order is returned ("a lane thread failed"
// for one that ended abnormally).
Result<void> join_lane_threads(ReceiveLeadContext& lead);

// The sink's written bytes as this lane sees them.
uint64_t lane_written_count(const ReceiveLane& lane, const ReceiveLeadContext* lead);

}  // namespace vantoro::engine
