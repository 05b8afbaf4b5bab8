#pragma once
// What a receiving lane tells the sender: ACKs with the ranges of packet
// numbers received, the figures the sender's rate controller samples, and the
// send limit, the byte offset in the item up to which the sender may send.

#include <cstdint>

#include "vantoro/engine/receiver/receive_shared.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct CreditGrant {
    uint64_t limit = 0;  // the send limit
    uint64_t step = 0;   // growth worth an update ACK
};

// Without a live rate limit: what the sink wrote plus one window. With one: a
// credit line in bytes of this session that grows at the rate from the last
// grant, never more than the credit step ahead of what was written nor a
// short lead ahead of what arrived, and never downward.
CreditGrant receive_credit_limit(ReceiveShared& shared, uint64_t written, uint64_t now);

// The first limit of an item (the Accept's max_data); it notes what the item
// already holds, and with a live rate it restarts the credit line at its lead.
uint64_t first_send_limit(ReceiveShared& shared, uint64_t written, uint64_t now);

// Builds and sends one ACK when any packet number was received, then clears
// the per-ACK figures and prunes the range record.
Result<void> send_ack(ReceiveLane& lane, uint64_t written, uint64_t now);

}  // namespace vantoro::engine
