#pragma once
// The two requests that bring a send to a receive portal from its hand-off to
// its job: the redeem, which trades the link's one-time code for the upload
// token and the portal's description of the send, and the upload-ticket
// request for exactly the files chosen. Each runs on a thread of its own and
// reports through the shared state only.

#include <cstdint>
#include <memory>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Redeems `code` at the portal `address`. Success makes the offer "ready"
// with the portal's name, owner, limits and upload token; any failure removes
// the offer and shows the failure's own sentence as the notice. An offer
// dismissed meanwhile is left alone. Ends with the pump.
void redeem_link(std::shared_ptr<AppState> state, const std::string& address,
                 const std::string& code, uint64_t offer_id);

// Checks the chosen files of `offer` (a copy taken at Start) against the
// portal's limits, asks the portal for the upload ticket and hands the offer,
// now carrying it, to the job runner. The ticket must be an upload ticket for
// the portal's own host. Any failure returns the live offer to "ready" and
// shows the sentence as the notice.
void request_upload_ticket(std::shared_ptr<AppState> state, LinkOffer offer);

}  // namespace vantoro::desktop
