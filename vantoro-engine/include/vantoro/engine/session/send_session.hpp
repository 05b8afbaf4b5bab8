#pragma once
// The sending side of one session: prepares the run options, connects the
// server's transfer port, hands the item to the lanes or to the stream send
// stage, remembers what a lanes run achieved, and fills the caller's report.

#include <cstdint>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/target.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Items smaller than this go over one lane when the lane count is automatic.
inline constexpr uint64_t kSingleLaneItemBytes = uint64_t{512} * 1024;

// The options of one send run: path memory applied for the target, then one
// lane for a small item when the caller left the lane count automatic.
XferOptions send_run_options(const SessionTarget& target, const ItemSource& source,
                             const XferOptions& options);

// The connection step of a send: no TCP address when `transport` is "udp".
Result<Transport> connect_far_end(const SessionTarget& target, const XferOptions& options,
                                  const SessionSystem& system = {});

// Sends the item over connected lanes, remembers for the target what the run
// achieved and records the run in the report. A run whose end the server never
// confirmed fails: the file may not have been saved.
Result<void> send_over_lanes(const SessionTarget& target, LanesTransport transport,
                             ItemSource& source, const XferOptions& run, SessionReport& report);

// Sends the item over handshaken streams, tells the receiver why a send
// failed unless the receiver said so itself, closes the streams and records
// the run in the report.
Result<void> send_over_streams(StreamsTransport transport, ItemSource& source,
                               const XferOptions& options, SessionReport& report);

// Sends the item (not yet started). The report is left untouched when the
// connection fails; otherwise it holds what the run measured, also on failure.
// The session runs on `system`.
Result<void> send_session(const SessionTarget& target, ItemSource& source,
                          const XferOptions& options, SessionReport& report,
                          const SessionSystem& system = {});

}  // namespace vantoro::engine
