#pragma once
// Telling a ticket's server in one word what state a job on the ticket's
// lane is in while no data moves for it. Fire and forget: nobody waits for
// the report and nothing learns how it went.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::receive {

inline constexpr Millis kOutcomeTimeout{30'000};

// POST outcome (30 s) with {"bytes", "lane", "outcome": `word`} on `client`;
// every failure is dropped.
void report_lane_outcome(const HttpsClient& client, const engine::Ticket& ticket,
                         std::string_view word, uint64_t bytes);
// The same on a client of its own for the ticket's server; none, no report.
void report_lane_outcome(const engine::Ticket& ticket, std::string_view word, uint64_t bytes);

// Reports on a detached "vantoro-outcome" thread. A thread that cannot
// start reports nothing; a report still running when the process ends is
// lost.
void start_lane_outcome_report(engine::Ticket ticket, std::string word, uint64_t bytes);
// The same for a ticket text; a text that is no ticket reports nothing.
void start_lane_outcome_report(std::string_view ticket_text, std::string word, uint64_t bytes);

}  // namespace vantoro::receive
