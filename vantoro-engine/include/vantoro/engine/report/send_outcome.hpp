/*
 * Carries the result of a send over lanes as plain data: run_send_lanes returns one for all lanes
 * together, and a SessionReport can hold a shared, read-only copy.
 */
#pragma once
// The counters of one lanes send, gathered over its lanes.

#include <cstdint>
#include <optional>
#include <string>

#include "vantoro/engine/report/session_report.hpp"

namespace vantoro::engine {

struct SendOutcome {
    std::string name;
    // Both hashes start absent, so a digest that was never set stays distinct from an empty text.
    std::optional<std::string> source_hash;
    std::optional<std::string> receiver_hash;
    uint64_t bytes_done = 0;
    double seconds = 0;
    uint64_t lanes = 0;
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t lost = 0;
    uint64_t spurious = 0;
    uint64_t wire_bytes = 0;
    double min_rtt_ms = 0;
    double mean_rtt_ms = 0;
    double rate_sum = 0;
    double bottleneck_sum = 0;
    double behind_s = 0;
    double blocked_s = 0;
    uint64_t nobufs = 0;
    uint64_t cuts = 0;
    uint64_t loss_cuts = 0;
    uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    uint64_t stalls = 0;
    double stall_ms = 0;
    uint64_t resumed_bytes = 0;
    uint64_t accept_limit = 0;  // the send limit the receiver's Accept gave
    bool finished = false;
    // Starts as NotCompared, so a run that ends early claims neither a match nor a mismatch. The
    // enum needs the full session_report.hpp, which in turn only forward-declares SendOutcome;
    // including this header there would make a cycle.
    Verified verified = Verified::NotCompared;
};

}  // namespace vantoro::engine
