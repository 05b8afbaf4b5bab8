#pragma once
// The stream halves of the two session drivers.

#include <memory>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/protocol_name/session_report.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Sends the item over the streams, tells the receiver a local failure,
// closes the streams and records the run in the report.
Result<void> send_over_streams(StreamsTransport transport, ItemSource& source,
                               const XferOptions& options, SessionReport& report);

// Receives the offered item over the streams (which it closes) and records
// the run in the report.
Result<void> receive_over_streams(StreamsTransport transport, std::unique_ptr<ItemHandler> handler,
                                  const XferOptions& options, SessionReport& report);

}  // namespace vantoro::engine
