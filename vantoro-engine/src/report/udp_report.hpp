#pragma once
// What a lanes run writes into the session report.

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/report/send_outcome.hpp"
#include "vantoro/engine/report/session_report.hpp"

namespace vantoro::engine {

// Lane 0's transport figures after a lanes run, successful or not: protocol
// "udp", the peer, packet and block sizes, and the socket's figures.
void fill_udp_report(SessionReport& report, const LaneConn& lane0);

// The figures of a successful lanes run, and a copy of its outcome.
void record_send_outcome(SessionReport& report, const SendOutcome& outcome);

// The small-buffer warning for lane 0's socket, as a note.
void warn_small_udp_buffers(const LaneConn& lane0, ProgressObserver& progress);

}  // namespace vantoro::engine
