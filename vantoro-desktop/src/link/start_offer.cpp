/*
 * Starts an offer in one of three ways: a portal send, a comparison or question about an existing
 * target file, or a job made straight from the offer. The choice is made under the state lock,
 * which is released before a thread is started or the runner is called. A returned text says why
 * nothing was started; an empty return also covers starts that are still pending, such as a
 * running comparison.
 */
#include "vantoro/desktop/link/start_offer.hpp"

#include <sys/stat.h>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/link/portal_send.hpp"

namespace vantoro::desktop {
namespace fs = std::filesystem;
namespace {

FileClash clash_for(const LinkOffer& offer, const fs::path& target) {
    FileClash clash;
    clash.path = offer.ticket.file_name;
    clash.remote_bytes = offer.ticket.size;
    struct stat st{};
    // When stat fails, the local size and time keep their defaults and the clash is still returned
    // with the server's side filled in.
    if (::stat(target.c_str(), &st) == 0) {
        clash.local_bytes = static_cast<uint64_t>(st.st_size);
        // A time before 1970 is negative and would wrap to a huge unsigned number.
        if (st.st_mtim.tv_sec >= 0) clash.local_modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
    }
    return clash;
}

// An existing target file: the comparison or the question.
std::optional<std::string> check_existing_target(const std::shared_ptr<AppState>& state,
                                                 uint64_t id) {
    // Read afresh, because the setting may have changed since start_offer looked at it.
    IfExists if_exists = state->lock()->settings.if_exists;
    if (if_exists == IfExists::Replace) {
        pump_jobs(*state);
        return std::nullopt;
    }
    const bool compare = if_exists == IfExists::Compare;
    fs::path target;
    std::string ticket_text;
    bool found = false;
    {
        auto lock = state->lock();
        LinkOffer* o = find_offer(*lock, id);
        // The lock was released since start_offer made these checks, so they are made again.
        // Requiring no clash keeps a second call from starting a second thread for the same offer.
        if (o && o->existing == "file" && !o->clash && o->local) {
            target = *o->local / o->ticket.file_name;
            o->clash = clash_for(*o, target);
            o->compare = compare ? "checking" : "ask";
            ticket_text = o->ticket_text;
            found = true;
        }
    }
    std::optional<std::string> outcome;
    if (found) {
        auto body =
            compare ? state->runner.compare_with_server_copy : state->runner.wait_for_server_copy;
        Result<void> started = fail("no job runner");
        if (body)
            started = start_link_thread(
                compare ? "vantoro-compare" : "vantoro-ask",
                [state, id, target, ticket_text, body] { body(state, id, target, ticket_text); });
        if (!started) {
            outcome = could_not_start_text(started.error());
            auto lock = state->lock();
            if (LinkOffer* o = find_offer(*lock, id)) {
                // Takes back the marks set above. With the clash left in place, the next start
                // would skip this check and go straight to making a job.
                o->clash.reset();
                o->compare.reset();
                o->progress.reset();
                o->starting = false;
            }
        }
    }
    pump_jobs(*state);
    return outcome;
}

std::optional<std::string> start_portal_send(const std::shared_ptr<AppState>& state,
                                             LinkOffer offer) {
    // Refers into `offer`, so it must not be used once the offer is moved into the thread below.
    const Receive& r = *offer.receive;
    if (r.stage == receive::stage::kStarting) return std::nullopt;
    if (r.stage == receive::stage::kOpening) return "Still opening this link. One moment.";
    if (offer.items.empty()) return "Choose files or folders to send first.";
    if (!r.problems.empty()) return r.problems.front();
    if (r.upload_token.empty())
        return "This send can no longer be started here. Open the link again in your browser and "
               "choose Vantoro Desktop.";
    const uint64_t id = offer.id;
    // Set before the thread starts; set afterwards, it could overwrite the ready stage that a
    // quick failure in the thread puts back.
    set_offer_stage(*state, id, receive::stage::kStarting);
    auto started =
        start_link_thread("vantoro-upticket", [state, offer = std::move(offer)]() mutable {
            request_upload_ticket(state, std::move(offer));
        });
    if (started) return std::nullopt;
    set_offer_stage(*state, id, receive::stage::kReady);
    return could_not_start_text(started.error());
}

}  // namespace

std::optional<std::string> start_offer(const std::shared_ptr<AppState>& state, uint64_t id) {
    const IfExists if_exists = state->lock()->settings.if_exists;
    LinkOffer copy;
    bool existing_target = false;
    {
        auto lock = state->lock();
        LinkOffer* o = find_offer(*lock, id);
        if (!o) return std::string(kAlreadyUsed);
        if (!o->receive && o->existing == "file" && if_exists != IfExists::Replace && !o->clash) {
            // Only a comparison marks the offer as starting; for a question the start still waits
            // on the answer.
            o->starting = if_exists == IfExists::Compare;
            existing_target = true;
        } else if (o->compare == "checking") {
            o->starting = true;
            lock.unlock();
            pump_jobs(*state);
            return std::nullopt;
        } else {
            // Reached also when a clash is already recorded and no comparison is running, so a
            // further start then makes the job.
            copy = *o;
        }
    }
    if (existing_target) return check_existing_target(state, id);
    if (copy.receive) return start_portal_send(state, std::move(copy));
    const auto& make = state->runner.create_job_from_offer;
    if (!make) return could_not_start_text(Error("no job runner"));
    auto made = make(state, std::move(copy));
    if (made) return std::nullopt;
    return std::move(made.error());
}

}  // namespace vantoro::desktop
