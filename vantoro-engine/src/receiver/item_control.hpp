#pragma once
// Lane 0's control of the received item: it answers the Offer, opens the sink
// and hands a block writer to every other lane, follows the blocks until all
// are here, runs the end-of-file check, reports the outcome in Done, and
// closes the item when the sender confirms or a deadline passes.
//
// The sender's hash is compared whenever it arrives, so a late Hash still
// stops a differing item from being committed.

#include <cstdint>

#include "receiver/receive_lane.hpp"
#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr size_t kMaxHaveRanges = 40;

// A message lane 0 received (Reject and Error are handled before).
void handle_item_message(ReceiveLane& lane, ReceiveLeadContext& lead, const proto::Msg& m,
                         uint64_t now);

// The per-round item work of the current phase.
Result<void> item_work(ReceiveLane& lane, ReceiveLeadContext& lead, uint64_t now);

// Ends the item when its phase says so, else keeps the sink's checkpoints and
// the progress line going.
Result<RoundEnd> receive_item_tick(ReceiveLane& lane, ReceiveLeadContext& lead, uint64_t now);

// Where the item's transfer stands, as its progress reports say.
ProgressPhase progress_phase(const ReceiveLeadContext& lead);

}  // namespace vantoro::engine
