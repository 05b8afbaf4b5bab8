#pragma once
// Telling a ticket's server that the transfer on the ticket's lane is to
// stop, and why. Advisory: the caller stops its own side whatever comes back.

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

enum class StopReason { Paused, Canceled };

// POST stop (5 s) with {"lane": the first lane id, "reason": "paused" or
// "canceled"}: whether the server stopped something. A 404 is false, not an
// error; every other failure is the request's usual error.
Result<bool> stop_ticket(const HttpsClient& client, const engine::Ticket& ticket,
                         StopReason reason);

}  // namespace vantoro::receive
