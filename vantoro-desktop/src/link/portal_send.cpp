/*
 * Talks to a portal server for a link's offer, in two steps that run at different times. Redeeming
 * trades the link's code for the details of the send and an upload token, which are stored on the
 * offer and make it ready. Requesting a ticket later sends that token with the list of chosen
 * files, checks the ticket that comes back, and hands the offer with its ticket text to the job
 * runner. A failure in either step becomes the state's notice, followed by a pump of the jobs.
 */
#include "vantoro/desktop/link/portal_send.hpp"

#include <algorithm>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/planned_files.hpp"
#include "vantoro/receive/portal/closing.hpp"
#include "vantoro/receive/portal/limits.hpp"
#include "vantoro/util/ascii.hpp"

namespace vantoro::desktop {
namespace {

std::string portal_url(const receive::HttpsClient& client, std::string_view endpoint) {
    return client.address + std::string(receive::kPortalApi) + std::string(endpoint);
}

// The issued ticket text, when it is an upload ticket for the portal's host.
Result<std::string> checked_upload_ticket(const receive::HttpsClient& client,
                                          receive::UploadTicket answer, std::string_view host) {
    // The parsed form serves only the checks; the text itself is returned just as the server
    // issued it.
    auto ticket = engine::parse_ticket(answer.ticket);
    if (!ticket) return fail(receive::not_understood(client, std::move(ticket).error()));
    if (ticket->d != "upload")
        return fail(receive::not_understood(client, Error("the ticket is not for an upload")));
    // Host names do not depend on case, so HOST and host count as the same server. The port is
    // split off first and takes no part in the comparison.
    if (!equals_ignoring_ascii_case(engine::split_host_port(ticket->h, ticket->w).host, host))
        return fail(receive::not_understood(client, Error("the ticket names another server")));
    return std::move(answer.ticket);
}

// The ticket text for the offer's files, or the failure's sentence.
std::expected<std::string, std::string> upload_ticket_for(const LinkOffer& offer) {
    // The caller must make sure that `receive` is set; request_upload_ticket returns early when it
    // is not.
    const Receive& r = *offer.receive;
    std::vector<std::filesystem::path> paths;
    paths.reserve(offer.items.size());
    for (const auto& item : offer.items) paths.push_back(item.path);
    auto files = plan_chosen_files(paths);
    if (!files) return std::unexpected(cannot_read_text(files.error()));
    // The send's limits are checked before any request goes out, and only the first problem is
    // reported.
    auto problems = receive::limits_text(r.send, *files);
    if (!problems.empty()) return std::unexpected(problems.front());
    auto client = client_for_server(r.origin);
    if (!client) return std::unexpected(client.error());
    receive::Request request =
        receive::build_request(*client, "POST", portal_url(*client, "ticket"));
    receive::set_named_header(request, receive::kUploadTokenHeader, r.upload_token.value());
    receive::set_json_body(
        request, json::Value::object({{"files", receive::planned_files_to_json(*files)}}));
    auto answer = receive::request_record(*client, std::move(request), receive::read_upload_ticket);
    if (!answer) return std::unexpected(answer.error().message());
    auto ticket = checked_upload_ticket(*client, std::move(*answer), offer.ticket.host);
    if (!ticket) return std::unexpected(ticket.error().message());
    return std::move(*ticket);
}

}  // namespace

void redeem_link(std::shared_ptr<AppState> state, const std::string& address,
                 const std::string& code, uint64_t offer_id) {
    // Starts as a failure because a Result needs some value; both branches below replace it.
    Result<receive::Redeemed> redeemed = fail("");
    if (auto client = client_for_server(address)) {
        receive::Request request =
            receive::build_request(*client, "POST", portal_url(*client, "redeem"));
        receive::set_json_body(request, json::Value::object({{"code", json::Value::string(code)}}));
        redeemed = receive::request_record(*client, std::move(request), receive::read_redeemed);
    } else {
        redeemed = fail(client.error());
    }
    {
        auto lock = state->lock();
        if (redeemed) {
            // The offer is looked up by id only now, since it may have gone while the request ran.
            // In that case the answer is dropped.
            if (LinkOffer* it = find_offer(*lock, offer_id)) {
                // These copies must be made before `send` is moved into the offer below.
                it->ticket.remote_path = redeemed->send.name;
                it->ticket.file_name = redeemed->send.name;
                it->ticket.root_name = redeemed->send.owner_name;
                if (it->receive) {
                    it->receive->send = std::move(redeemed->send);
                    it->receive->stage = std::string(receive::stage::kReady);
                    it->receive->upload_token = std::move(redeemed->upload_token);
                }
            }
        } else {
            std::erase_if(lock->offers, [&](const LinkOffer& o) { return o.id == offer_id; });
            lock->notice = redeemed.error().message();
            // No card came of it, and the sentence may ask the user to mend
            // something first (trust a certificate, wait for a busy server):
            // the same link opened again must redeem again.
            lock->opened_links.erase(code);
        }
    }
    pump_jobs(*state);
}

void request_upload_ticket(std::shared_ptr<AppState> state, LinkOffer offer) {
    // Kept apart because `offer` is moved into the runner, while the failure path still needs its
    // id.
    const uint64_t id = offer.id;
    std::optional<std::string> failure;
    if (!offer.receive) return;
    auto ticket = upload_ticket_for(offer);
    if (ticket) {
        offer.ticket_text = std::move(*ticket);
        offer.receive->stage = std::string(receive::stage::kSending);
        const auto& make = state->runner.create_job_from_offer;
        if (!make) {
            failure = could_not_start_text(Error("no job runner"));
        } else if (auto made = make(state, std::move(offer)); !made) {
            failure = std::move(made.error());
        }
    } else {
        failure = std::move(ticket.error());
    }
    if (!failure) return;
    // The stage goes back from starting to ready; otherwise start_portal_send would return at once
    // on the next try and the offer could not be started again.
    set_offer_stage(*state, id, receive::stage::kReady);
    state->lock()->notice = std::move(failure);
    pump_jobs(*state);
}

}  // namespace vantoro::desktop
