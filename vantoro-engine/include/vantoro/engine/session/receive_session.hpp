#pragma once
// The receiving side of one session: connects the server's transfer port,
// receives the item it offers into the destination over lanes or streams,
// remembers what a long enough lanes run achieved, and fills the report.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/target.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// The receive window the lanes grant the sender: 256 MiB ahead of what arrived.
inline constexpr uint64_t kReceiveWindowBytes = 268'435'456;
// Runs shorter than this leave the path memory alone.
inline constexpr double kShortestRememberedRun = 5.0;

// The rate a lanes receive remembers for its path, bytes/s: the payload moved
// per second scaled from block payload to datagrams with their IP and UDP
// headers. Nothing for a run shorter than 5 s (or one without a time).
std::optional<double> remembered_receive_rate(uint64_t bytes, uint64_t resumed_bytes,
                                              double seconds, uint64_t datagram_size);

// Receives the offered item over handshaken streams (which it closes) and
// records the run in the report.
Result<void> receive_over_streams(StreamsTransport transport, std::unique_ptr<ItemHandler> handler,
                                  const XferOptions& options, SessionReport& report);

// `paths`: at least one; a single path into a named destination shares the
// options' multi-route record with the lanes. The report is left untouched
// when the connection fails. The session runs on `system`.
Result<void> receive_session(const SessionTarget& target, std::vector<std::string> paths,
                             Destination destination, const XferOptions& options,
                             SessionReport& report, const SessionSystem& system = {});

}  // namespace vantoro::engine
