#include "vantoro/worker/route/route_choice.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/route_capabilities.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/worker/route/lines.hpp"

namespace vantoro::desktop {

namespace {

// After a wire transfer that never heard from the transfer port: go on over
// HTTPS when the job let the route be chosen and the server still serves the
// link over HTTPS; otherwise say that the port could not be reached, unless
// the server said the link is gone.
Outcome carry_on(const engine::Ticket& ticket, const WorkerJob& job, Outcome wire,
                 bool may_carry_on, const std::optional<Error>& untrusted,
                 const RouteSeams& seams) {
    const std::optional<FilesProbe> probe = seams.probe(ticket);
    if (!probe || *probe == FilesProbe::Gone) return wire;
    if (*probe == FilesProbe::Served && may_carry_on &&
        seams.has_capability(ticket, std::string(receive::kCapTicketHttps))) {
        print_line(engine::note_line("carrying on over HTTPS"));
        return seams.https_checked(ticket, job);
    }
    // A server whose certificate was refused is named for that: the
    // transfer port is not what keeps HTTPS from carrying the transfer.
    // A server that did not answer over HTTPS either is not reached at all,
    // which says nothing of its transfer port or the link.
    const std::string what = *probe == FilesProbe::Served ? "could not reach the transfer port: "
                                                          : "could not reach the server: ";
    wire.error = untrusted ? untrusted->to_string() : what + wire.error.value_or("");
    wire.no_answer = false;
    return wire;
}

// After a failed HTTPS transfer: when the server says it no longer serves
// the link's files, the link is what failed, and a new one is what helps.
Outcome unless_link_gone(const engine::Ticket& ticket, Outcome https, const RouteSeams& seams) {
    if (https.ok || https.no_answer) return https;
    if (seams.probe(ticket) == FilesProbe::Gone) https.no_answer = true;
    return https;
}

}  // namespace

Outcome run_chosen_route(const engine::Ticket& ticket, const WorkerJob& job,
                         const std::optional<UploadHint>& hint, uint64_t reused_bytes,
                         const RouteSeams& seams) {
    if (job.transport == "https")
        return unless_link_gone(ticket, seams.https_checked(ticket, job), seams);
    const bool may_carry_on = job.transport == "auto";
    std::optional<Error> untrusted;
    if (may_carry_on) {
        const auto words = seams.capabilities(ticket);
        if (words && receive::route_capabilities_present(*words, ticket.d) && seams.https_auto)
            return unless_link_gone(ticket, seams.https_auto(ticket, job, hint, reused_bytes),
                                    seams);
        if (!words && receive::is_certificate_failure(words.error())) untrusted = words.error();
    }
    Outcome outcome = seams.wire(ticket, job, hint);
    if (outcome.ok || !outcome.no_answer) return outcome;
    return carry_on(ticket, job, std::move(outcome), may_carry_on, untrusted, seams);
}

}  // namespace vantoro::desktop
