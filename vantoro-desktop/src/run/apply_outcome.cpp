/*
 * Turns the end of one worker run into changes on its job and, for a failed run, into one sentence
 * the user can act on. Under the state lock, apply_outcome gathers what is known about the run,
 * hands it to worker_ended and saves what came of it. The failure text comes from transport_hint
 * when the job had a forced protocol and the error is about reaching the server that way;
 * otherwise classify_failure picks it from the error's wording. Restarting, pumping the queue and
 * reporting renamed uploads wait until the lock is released.
 */
#include "vantoro/desktop/run/apply_outcome.hpp"

#include <cerrno>
#include <vector>

#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/desktop/run/stop.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::desktop {

namespace {

// Has to stay lowercase: classify_failure lowers the error text before it looks for these phrases.
std::string os_error(int code) {
    return "(os error " + std::to_string(code) + ")";
}

// Plain substring search, so a stem such as "verif" finds both "verify" and "verification". An
// empty phrase would match every text.
bool contains_any(std::string_view text, const std::vector<std::string>& phrases) {
    for (const auto& p : phrases)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// The 6 is the length of "{host}". "{plain host}" does not contain that text, so it passes through
// here untouched.
std::string replace_host(std::string_view sentence, std::string_view host) {
    std::string out(sentence);
    size_t at;
    while ((at = out.find("{host}")) != std::string::npos) out.replace(at, 6, host);
    return out;
}

// Auto leaves the switch instead of returning, so it and a value outside the named cases both read
// "Automatic".
std::string_view transport_label(Transport t) {
    switch (t) {
        case Transport::Udp:
            return "Vantoro UDP";
        case Transport::Tcp:
            return "Vantoro TCP";
        case Transport::Https:
            return "HTTPS";
        case Transport::Auto:
            break;
    }
    return "Automatic";
}

}  // namespace

// The port is shown only when it tells the user something: 0 and 443 give the bare host, 8443
// gives "host:8443".
std::string host_text(const TicketView& ticket) {
    if (ticket.web_port == 0 || ticket.web_port == 443) return ticket.host;
    return ticket.host + ":" + std::to_string(ticket.web_port);
}

// Tests run from the most specific to the broadest: a full disk on the server, the ordered rules,
// a link that got no answer, general connection words, then a fixed sentence. A phrase added too
// early can hide a more exact one below it.
std::string classify_failure(std::string_view error, bool no_answer, std::string_view host) {
    const std::string text = ascii_lowercase(error);
    // Cuts at the last colon to drop the web port: "files.example:8443" becomes "files.example"
    // and "[::1]:8443" becomes "[::1]". A host that ends in "]" has no port after the bracket and
    // stays whole.
    const std::string_view plain_host = host.substr(
        0, host.rfind(':') == std::string_view::npos || host.ends_with(']') ? host.size()
                                                                            : host.rfind(':'));
    // A used-up disk quota (EDQUOT) is treated like a full disk. The list is shared by the server
    // check and the local rule, so both know the same wordings.
    const std::vector<std::string> kNoSpacePhrases = {"no space", "disk full", os_error(ENOSPC),
                                                      os_error(EDQUOT), "not enough space"};
    constexpr std::string_view kServerFullSentence =
        "{host} does not have enough free space for this upload. Ask its administrator to free "
        "some space, then choose Retry.";
    // The sentence is only a view; that holds because each one points at a string literal, which
    // outlives the table.
    struct Rule {
        std::vector<std::string> phrases;
        std::string_view sentence;
    };
    // The system's own error numbers are matched with their parentheses, so
    // "(os error 50)" never reads as 5.
    const std::vector<Rule> rules = {
        {{"stopped by an administrator"},
         "An administrator of {host} stopped this transfer. What arrived is kept; ask them before "
         "you choose Retry."},
        {{"paused on the transfers page"},
         "This transfer was paused on {host}'s Transfers page. What arrived is kept; choose Resume "
         "in Vantoro Desktop there to continue."},
        {{"waited too long for its turn"},
         "{host} is busy, and this transfer waited too long for its turn. Choose Retry later to "
         "try again."},
        {{"no such host", "failed to lookup", "name or service not known", "nodename nor servname",
          "cannot resolve", "could not resolve", "no address"},
         "Could not find the server {host}. Check this computer's internet connection, then "
         "choose Retry."},
        {{"server has no space"}, kServerFullSentence},
        {kNoSpacePhrases, "The disk is full. Free some space, then choose Retry to continue."},
        {{"permission denied", "access is denied", os_error(EACCES), os_error(EPERM),
          os_error(EROFS), "read-only file system"},
         "Vantoro cannot read or write there. Check the folder's permissions, then choose Retry."},
        {{"no such file", "cannot find the file", os_error(ENOENT)},
         "Something chosen to send is no longer there. Put it back, then choose Retry."},
        {{"already there", "already exists"},
         "The server already has something with this name in that folder. Retry compares them: "
         "the same file counts as sent, and a different one asks whether to replace it."},
        {{"are reserved", "cannot be stored here"},
         "One of the names cannot be stored on the server. Rename it, then try again."},
        {{"needs a newer vantoro", "update it and try again"},
         "This upload needs a newer Vantoro Desktop. Update it, then try again."},
        // A certificate that does not verify is no damaged file.
        {{"certificate"},
         "{host}'s security certificate could not be verified. If your company uses its own "
         "certificate authority, add it in Settings, then choose Retry. What arrived is kept."},
        {{"hash", "verif", "mismatch", "corrupt"},
         "The file did not arrive intact, so it was not kept. Retry copies it again."},
        // The transfer port has a port of its own: the web port in {host}
        // is not it. A forced protocol gets the setting's sentence instead,
        // so this run was on Automatic, which had no web route to turn to:
        // pointing at Protocol would send the user in a circle.
        {{"could not reach the transfer port"},
         "Vantoro could not reach {plain host}'s transfer port, but the link still works. Check "
         "that this network lets Vantoro through, then choose Retry."},
        // Nothing of the server answered, its web port included: a server
        // that is not running is no link that has gone.
        {{"could not reach"},
         "Vantoro could not reach {host}. Check that the server is running and that this "
         "computer can reach it, then choose Retry."},
    };
    // A full disk the server reports is its own, not this computer's.
    const size_t peer = text.find("the other side reported");
    // Only the text from that marker on is searched. A "no space" that stands before it is not
    // taken for the server's and is left to the local disk rule.
    if (peer != std::string::npos &&
        contains_any(std::string_view(text).substr(peer), kNoSpacePhrases))
        return replace_host(kServerFullSentence, host);
    // The first match wins, so the order of the table matters. "certificate verify failed" also
    // contains "verif" and must meet the certificate rule before the damaged-file rule; "could not
    // reach the transfer port" must come before the shorter "could not reach".
    for (const auto& rule : rules) {
        if (!contains_any(text, rule.phrases)) continue;
        std::string sentence(rule.sentence);
        // Filled in once, since no sentence has this mark twice; 12 is its length.
        const size_t plain = sentence.find("{plain host}");
        if (plain != std::string::npos) sentence.replace(plain, 12, plain_host);
        return replace_host(sentence, host);
    }
    // Comes after the rules, so an error with a known cause keeps its own sentence even when
    // no_answer is set.
    if (no_answer || text.find("did not answer") != std::string::npos)
        return replace_host(
            "{host} no longer takes this link. A link has to be used before it expires, and one "
            "that finished a transfer cannot be used again. What arrived is kept, and a new link "
            "for the same files continues it.",
            host);
    // Words as broad as "connection" and "reset" turn up in many errors, so they are tried only
    // after everything more exact has failed.
    if (contains_any(text, {"refused", "unreachable", "reset", "broken pipe", "connection",
                            "no reply", "timed out", "timeout"}))
        return replace_host(
            "The connection to {host} was lost. What arrived is kept; Retry continues from there.",
            host);
    return "The transfer stopped. What arrived is kept; Retry continues from there.";
}

// Gives a sentence for just two errors, found in the text as it was written, without lowering
// case. For anything else it returns nothing and the caller turns to classify_failure.
std::optional<std::string> transport_hint(std::string_view error, const TransportOverride& forced,
                                          std::string_view host) {
    const bool no_https =
        error.find("does not offer transfers over HTTPS") != std::string_view::npos;
    if (!no_https && error.find("could not reach the transfer port") == std::string_view::npos)
        return std::nullopt;
    const std::string h(host);
    // Completes the sentences below, where "it" stands for the protocol named just before.
    const std::string reason = no_https ? h + " does not offer transfers over HTTPS"
                                        : h + " cannot be reached over it from this network";
    const std::string label(transport_label(forced.transport));
    // The source tells which setting the user has to change: the one saved for this server, or
    // Protocol in Settings.
    if (forced.source == "server")
        return "The saved settings for " + h + " use only " + label + ", and " + reason +
               ". Use Automatic for this server to let Vantoro find a route that works.";
    return "Protocol in Settings is set to " + label + ", and " + reason +
           ". Use Automatic to let Vantoro find a route that works.";
}

void apply_outcome(AppState& state, uint64_t job_id, std::optional<StopReason> stop,
                   const std::optional<Outcome>& outcome, const std::string& stderr_text) {
    // Declared outside the locked block because the restart decision is still needed after the
    // lock is gone.
    std::optional<RunEnded> ended;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        // A job that no longer runs takes nothing of the run: nothing to
        // work out for it.
        if (!ref || (*ref)->state != JobState::Running) return;
        // Read only up to the edit() call below; later lines reach the job through ref again.
        const Job& was = **ref;
        RunEnd end;
        end.stop = stop;
        end.outcome = outcome;
        end.tail = stderr_text;
        end.now = unix_now_secs();
        // Without an outcome no failure text is set here; worker_ended then has only the stop
        // reason and the stderr text to go by.
        if (outcome && !outcome->ok) {
            const std::string error = outcome->error.value_or("");
            const std::string host = host_text(was.ticket);
            std::optional<std::string> hint;
            // blocked_by is set only together with a hint, so a forced protocol is not blamed for,
            // say, a full disk.
            if (was.transport_override) {
                hint = transport_hint(error, *was.transport_override, host);
                if (hint) end.blocked_by = was.transport_override->source;
            }
            end.failure = hint ? *hint : classify_failure(error, outcome->no_answer, host);
        }
        if (outcome && outcome->ok) {
            if (was.ticket.set && was.ticket.direction == "download") {
                // The error_code form makes a failed lookup count as no marker instead of
                // throwing.
                std::error_code ec;
                end.held_waiting = std::filesystem::exists(held_marker_path(was), ec);
            }
            // This was the second part of a split send. Its plan covered only some of the files,
            // so the whole choice is planned again; if that fails, whole_send stays unset.
            if (was.first_done && !was.later.empty())
                if (auto plan = plan_send(was.items, {})) end.whole_send = std::move(*plan);
        }
        // No result means nothing more to do: neither saving nor pumping follows.
        ended = worker_ended(ref->edit(), end);
        if (!ended) return;
        if (ended->remove_partial) remove_partial_files(**ref);
        lock.save_jobs();
        // The setting is tested first, so with remember_servers off the list of servers is not
        // touched. Settings are saved only when the recording reports true.
        if (ended->measured && lock->settings.remember_servers &&
            record_server_measurement(lock->settings.servers, (*ref)->ticket.host,
                                      *ended->measured))
            lock.save_settings();
    }
    // A restart that succeeds ends the work here. If the owner is gone or the start fails, the
    // queue is pumped as after any other run.
    if (ended->restart) {
        if (auto owner = state.weak_from_this().lock())
            if (start_or_queue_job(*owner, job_id, true)) return;
    }
    pump_jobs(state);
    if (outcome && outcome->ok) report_renamed_uploads(state, job_id);
}

}  // namespace vantoro::desktop
