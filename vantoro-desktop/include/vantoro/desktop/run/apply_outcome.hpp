#pragma once
// Where every worker run ends: what the user asked for (a stop reason), the
// worker's outcome line and the last lines of its standard error become the
// job's state and the sentence the page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/worker/contract/outcome.hpp"

namespace vantoro::desktop {

// The host as sentences show it: with ":port" unless the port is 0 or 443.
std::string host_text(const TicketView& ticket);

// The sentence for a failed run, from its error text by the ordered phrase
// rules (compared in ASCII lower case).
std::string classify_failure(std::string_view error, bool no_answer, std::string_view host);

// The sentence naming the setting that forced a protocol the run could not
// use, or none when the error is not about reaching the route.
std::optional<std::string> transport_hint(std::string_view error, const TransportOverride& forced,
                                          std::string_view host);

// Settles the job after a run; call with no lock held, on the job's thread.
void apply_outcome(AppState& state, uint64_t job_id, std::optional<StopReason> stop,
                   const std::optional<Outcome>& outcome, const std::string& stderr_text);

}  // namespace vantoro::desktop
