#pragma once
// The two requests that close a send to a receive portal once its files are
// across: the finish, which takes what arrived into the submission and gives
// the receipt, and the status poll that follows the portal's scan to its
// verdict. Both block the calling (job) thread for their whole run.

#include <string>
#include <string_view>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/portal/records.hpp"
#include "vantoro/receive/portal/restart.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr std::string_view kPortalApi = "/api/v1/receive/desktop/";
// The header that carries a portal send's upload token.
inline constexpr std::string_view kUploadTokenHeader = "x-vantoro-upload";
// The refusal code of a portal that has not yet seen every byte.
inline constexpr std::string_view kStillArriving = "still_arriving";

inline constexpr Millis kFinishRetryWait{1'000};
inline constexpr Millis kFinishDeadline{3'600'000};
inline constexpr Millis kStatusPollWait{3'000};
inline constexpr Millis kStatusPollDeadline{900'000};

// POST finish with the token and an empty JSON object, asked again every
// second while the portal refuses with the code "still_arriving", for at most
// an hour from the first try. Any other failure, and "still_arriving" after
// that hour, is returned as the sentence-bearing error of the answer.
Result<Receipt> finish_submission(const HttpsClient& client, std::string_view upload_token,
                                  const Pacer& pace = real_pacer());

// GET status every 3 s while the receipt's scan is not final, for at most
// 900 s from the call; a status that carries a receipt replaces it. Never
// fails: any error ends the polling with the receipt known so far. A final
// receipt comes back at once, without a request.
Receipt poll_status(const HttpsClient& client, std::string_view upload_token, Receipt receipt,
                    const Pacer& pace = real_pacer());

}  // namespace vantoro::receive
