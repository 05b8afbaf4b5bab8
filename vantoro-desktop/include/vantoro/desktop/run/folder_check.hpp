#pragma once
// Before a folder send: which of the names about to be sent the server
// already holds, and what happens to each as the setting `ifExists` says.
// Decided names go (or stay away) at once; names still to be decided wait
// while the rest goes first, compared in the background with "compare", and
// come back as the send's second part once the user answered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/receive/ticket_request.hpp"

namespace vantoro::desktop {

// The names the worker must skip (empty: send everything), or none when the
// job was settled here (done, paused with a question, failed) or is gone and
// no worker is to start. Call on the job's thread, without the lock.
std::optional<std::vector<std::string>> check_folder_on_server(AppState& state, uint64_t job_id,
                                                               const TicketText& ticket_text);

// The background comparison of the put-off names, beside the first part's
// worker; ends by asking about what differs or starting the rest.
void check_send_clashes(AppState& state, uint64_t job_id,
                        const receive::Pacer& pacer = receive::real_pacer());

// What check_send_clashes records when it could not run: every put-off name
// not yet decided is asked about without the server's data.
void record_unchecked_clashes(AppState& state, uint64_t job_id);

inline constexpr std::string_view kLookingOnServer = "Looking for files already on the server";

}  // namespace vantoro::desktop
