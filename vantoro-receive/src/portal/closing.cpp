/*
 * Ends a portal upload in two steps: finish_submission obtains a receipt, and poll_status then
 * follows it until its scan state is final. Both wait through the given Pacer, with no way to be
 * stopped early, and both are bounded by a deadline.
 */
#include "vantoro/receive/portal/closing.hpp"

#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/portal/scan_state.hpp"

namespace vantoro::receive {
namespace {

Request portal_request(const HttpsClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view upload_token) {
    Request r = build_request(client, method,
                              client.address + std::string(kPortalApi) + std::string(endpoint));
    set_named_header(r, kUploadTokenHeader, upload_token);
    return r;
}

// Matches the error code in the refusal and not the HTTP status, so other refusals end the
// retrying.
bool still_arriving(const Error& e) {
    const Refused* refused = e.find_detail<Refused>();
    return refused != nullptr && refused->code == kStillArriving;
}

}  // namespace

Result<Receipt> finish_submission(const HttpsClient& client, std::string_view upload_token,
                                  const Pacer& pace) {
    const Clock::time_point deadline = pace.now() + kFinishDeadline;
    for (;;) {
        Request r = portal_request(client, "POST", "finish", upload_token);
        set_json_body(r, std::string("{}"));
        auto receipt = request_record(client, std::move(r), read_receipt);
        // The deadline is looked at only after a request, so at least one is always sent, and on
        // expiry the caller gets the last "still arriving" error.
        if (receipt || !still_arriving(receipt.error()) || pace.now() >= deadline) return receipt;
        pace.sleep(kFinishRetryWait, nullptr);
    }
}

// Cannot fail: if a status request fails or time runs out, the newest receipt so far is returned,
// perhaps with a scan state that is not final. A receipt that is already final is returned without
// any request.
Receipt poll_status(const HttpsClient& client, std::string_view upload_token, Receipt receipt,
                    const Pacer& pace) {
    const Clock::time_point start = pace.now();
    while (!scan_state_is_final(receipt.scan_state) && pace.now() - start < kStatusPollDeadline) {
        pace.sleep(kStatusPollWait, nullptr);
        auto status = request_record(client, portal_request(client, "GET", "status", upload_token),
                                     read_status);
        if (!status) break;
        // A status without a receipt keeps the earlier one, and polling goes on.
        if (status->receipt) receipt = std::move(*status->receipt);
    }
    return receipt;
}

}  // namespace vantoro::receive
