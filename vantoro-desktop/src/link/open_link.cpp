/*
 * Opens a link: a handoff becomes a portal offer that a background thread redeems, and other text
 * is parsed as a ticket and becomes an ordinary offer. Both ways share the opened_links set, which
 * stops the same link from making a second offer, and the notice, which carries messages to the
 * user. Offers are stored under the lock before threads learn their id, and slow work such as
 * measuring files runs without the lock. Link threads go through start_link_thread, whose starter
 * can be replaced.
 */
#include "vantoro/desktop/link/open_link.hpp"

#include <algorithm>
#include <mutex>

#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/jobs/existing_target.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/desktop/link/handoff.hpp"
#include "vantoro/desktop/link/link_text.hpp"
#include "vantoro/desktop/link/link_thread_starter.hpp"
#include "vantoro/desktop/link/portal_send.hpp"
#include "vantoro/desktop/link/same_ticket.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {
namespace {

// Counted after percent-decoding, so an encoded value may be longer than this.
constexpr size_t kMaxAgainBytes = 4096;

bool known_host(const Settings& settings, std::string_view host) {
    return std::any_of(settings.known_hosts.begin(), settings.known_hosts.end(),
                       [&](const std::string& h) { return equals_ignoring_ascii_case(h, host); });
}

// The "&"-separated pieces of the query after the first "?", up to "#".
std::vector<std::string_view> query_pieces(std::string_view text) {
    // Empty pieces are kept: "x?a=1&&b#t" gives "a=1", "" and "b". Without a '?' the list is
    // empty.
    std::vector<std::string_view> pieces;
    const size_t q = text.find('?');
    if (q == std::string_view::npos) return pieces;
    std::string_view query = text.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (;;) {
        const size_t amp = query.find('&');
        pieces.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) return pieces;
        query.remove_prefix(amp + 1);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One broken escape refuses the whole text: "%2F" gives 2 * 16 + 15 = 47, which is '/', but "%4"
// and "%zz" give nullopt. A '+' becomes a space, so a real plus sign must arrive as "%2B".
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // A position past the end counts as a bad digit, which keeps an escape cut off at the
            // end from reading beyond the text.
            const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Two digits are skipped here and the loop's own step passes the '%'.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool plain_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

// Decodes first and checks afterwards, so escapes cannot hide a character from the checks. The
// value must be https, at most 4096 bytes of valid UTF-8, free of control characters and white
// space, and on the ticket's host.
std::optional<std::string> checked_again(std::string_view raw, std::string_view ticket_host) {
    auto value = percent_decode(raw);
    if (!value || !valid_utf8(*value) || value->size() > kMaxAgainBytes) return std::nullopt;
    constexpr std::string_view kHttps = "https://";
    if (!starts_with_ignoring_ascii_case(*value, kHttps)) return std::nullopt;
    std::string_view host = std::string_view(*value).substr(kHttps.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty() || !std::all_of(host.begin(), host.end(), plain_host_char))
        return std::nullopt;
    // Goes over the whole address, path and query included, where the host check above saw just
    // the front part.
    for (size_t i = 0; i < value->size();) {
        const CodePoint cp = decode_utf8(*value, i);
        if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F) || is_white_space(cp.value))
            return std::nullopt;
        i += cp.length;
    }
    // The address is kept with the job and opened later: it must lead back to
    // the server that issued the ticket.
    if (!equals_ignoring_ascii_case(engine::split_host_port(host, 0).host, ticket_host))
        return std::nullopt;
    return value;
}

void start_probe(const std::shared_ptr<AppState>& state, std::string address) {
    // A probe that cannot start only leaves the version question to the job.
    (void)start_link_thread("vantoro-probe", [state, address = std::move(address)] {
        probe_server_thread(address, state);
    });
}

// Returns nullopt when the link was taken up, also when its code had been opened before; in that
// case no offer is made, but the server is still probed.
std::optional<std::string> open_handoff(const std::shared_ptr<AppState>& state, const Handoff& h) {
    const uint16_t port = h.web_port == 0 ? 443 : h.web_port;
    const std::string base = engine::link_https_base_url(h.host_text, port);
    const auto split = engine::split_host_port(h.host_text, port);
    std::optional<uint64_t> id;
    {
        auto lock = state->lock();
        // Tests and claims the code in one step under the lock, so two threads opening the same
        // link cannot both make an offer.
        if (lock->opened_links.insert(h.code).second) {
            LinkOffer offer;
            offer.id = lock->next_id++;
            offer.ticket.host = split.host;
            // The default port is stored as 0, the same form the handoff uses: 443 becomes 0,
            // while 8443 stays 8443.
            offer.ticket.web_port = split.port == 443 ? 0 : split.port;
            offer.ticket.direction = "upload";
            offer.ticket.folder = true;
            Receive receive;
            // The offer is visible at this stage while redeem_link is still at work on it.
            receive.stage = std::string(receive::stage::kOpening);
            receive.origin = base;
            offer.receive = std::move(receive);
            offer.first_time = !known_host(lock->settings, split.host);
            id = offer.id;
            lock->offers.push_back(std::move(offer));
            lock->notice.reset();
        }
    }
    std::optional<std::string> outcome;
    if (id) {
        // Started after the offer is in the list, because the thread receives just the id and has
        // to find the offer by it. The captured state pointer keeps the state alive for the
        // detached thread.
        auto started = start_link_thread("vantoro-redeem", [state, base, code = h.code, id = *id] {
            redeem_link(state, base, code, id);
        });
        if (!started) {
            outcome = could_not_start_text(started.error());
            // The code goes back out too: opening the link again must try again.
            auto lock = state->lock();
            std::erase_if(lock->offers, [&](const LinkOffer& o) { return o.id == *id; });
            lock->opened_links.erase(h.code);
            lock->notice = outcome;
        }
    }
    start_probe(state, base);
    pump_jobs(*state);
    return outcome;
}

}  // namespace

namespace {
// Guards the installed starter, which may be replaced while other threads read it.
std::mutex starter_mutex;
// Never destroyed: detached link threads may still start others while the
// process runs its exit handlers.
LinkThreadStarter& installed_starter() {
    static LinkThreadStarter& starter = *new LinkThreadStarter;
    return starter;
}
}  // namespace

// Replaces how link threads are started; an empty function brings back the ordinary detached
// thread.
void set_link_thread_starter(LinkThreadStarter starter) {
    std::lock_guard guard(starter_mutex);
    installed_starter() = std::move(starter);
}

Result<void> start_link_thread(std::string name, std::function<void()> body) {
    LinkThreadStarter starter;
    {
        std::lock_guard guard(starter_mutex);
        // Copied so that the starter runs without the mutex. A starter that runs the body at once
        // could otherwise deadlock when that body starts another link thread.
        starter = installed_starter();
    }
    if (starter) return starter(std::move(name), std::move(body));
    auto handle = spawn_named(std::move(name), std::move(body));
    if (!handle) return std::unexpected(std::move(handle).error());
    // Nobody joins this thread, so `body` must own or share whatever it uses.
    handle->detach();
    return {};
}

std::string could_not_start_text(const Error& error) {
    return "Vantoro Desktop could not start this: " + error.to_string();
}

bool asks_to_resume(std::string_view text) {
    // Compares whole pieces, so "resume=10" does not count. Bare ticket text with a query works
    // too, whereas again_address insists on the scheme.
    for (auto piece : query_pieces(unwrap_pasted(text)))
        if (piece == "resume=1") return true;
    return false;
}

std::optional<std::string> again_address(std::string_view text, std::string_view ticket_host) {
    const std::string_view s = unwrap_pasted(text);
    if (!starts_with_ignoring_ascii_case(s, kLinkScheme)) return std::nullopt;
    // The first "again=" piece decides: if its value is refused, a later one is not tried.
    for (auto piece : query_pieces(s))
        if (piece.starts_with("again=")) return checked_again(piece.substr(6), ticket_host);
    return std::nullopt;
}

// Makes an offer from ticket text, or explains why not. The refusals return with a message and
// leave `kind` as a fresh TicketOffer has it; the other two outcomes set it themselves.
TicketOffer offer_from_ticket(AppState& state, std::string_view text) {
    TicketOffer result;
    auto ticket = parse_link_text(text);
    if (!ticket) {
        result.message = ticket.error().message();
        return result;
    }
    // Set before the checks for earlier use, so open_link_text can probe the server even when the
    // link is already open.
    result.server = engine::https_base_url(*ticket);
    // The canonical text is the key in opened_links, so the same ticket with other quotes, a
    // trailing slash or a different query counts as one link.
    const std::string canonical = engine::ticket_to_text(*ticket);
    const TicketView view = make_ticket_view(*ticket);

    LinkOffer offer;
    offer.ticket = view;
    offer.ticket_text = canonical;
    offer.resuming = asks_to_resume(text);
    offer.again = again_address(text, view.host);
    std::vector<std::filesystem::path> continued_items;
    {
        auto lock = state.lock();
        if (!lock->opened_links.insert(canonical).second) {
            result.kind = TicketOffer::Kind::AlreadyOpen;
            return result;
        }
        // A ticket for one file must not be copied by two jobs at once. Folder tickets pass, and
        // portal jobs are not compared.
        if (!view.folder) {
            for (const auto& job : lock->jobs) {
                if (!is_active(job->state) || job->receive || !same_ticket(job->ticket, view))
                    continue;
                result.message = job->ticket.file_name +
                                 (job->state == JobState::Running
                                      ? " is already being copied. Follow it in the list."
                                      : " is already in the queue. Press Start now on it "
                                        "to copy it at once.");
                return result;
            }
        }
        const Job* continued = nullptr;
        // Walks from the back, so the last matching job in the list wins. It must be paused or
        // failed and no portal job; for a folder ticket it must also be waiting for a link.
        for (auto it = lock->jobs.rbegin(); it != lock->jobs.rend() && !continued; ++it) {
            const Job& job = **it;
            if ((job.state == JobState::Paused || job.state == JobState::Failed) && !job.receive &&
                same_ticket(job.ticket, view) && (!view.folder || job.waiting_for_link))
                continued = &job;
        }
        if (continued) {
            offer.local = continued->local;
            name_after_chosen_file(offer.ticket, offer.local);
            offer.continues = continued->id;
            // A job that was waiting for a link goes on without another click: open_link_text
            // starts the offer when this is set.
            result.start_now = continued->waiting_for_link;
            // A copy, because the job may be changed or removed once the lock is released.
            continued_items = continued->items;
            // Shown by name until they are measured outside the lock.
            for (const auto& p : continued_items)
                offer.items.push_back(OfferItem{p, lossy_utf8(p.filename().native())});
        } else if (view.direction == "download") {
            offer.local = effective_download_dir(state, lock->settings);
        }
        offer.first_time = !known_host(lock->settings, view.host);
        // The new offer replaces older ones for the same ticket. A folder offer that already has
        // items stays, since erasing it would lose what the user chose; portal offers stay too.
        std::erase_if(lock->offers, [&](const LinkOffer& o) {
            return !o.receive && same_ticket(o.ticket, view) && (!view.folder || o.items.empty());
        });
        offer.id = lock->next_id++;
        inspect_existing_target(offer);
        // Taken before the offer is moved into the list.
        result.id = offer.id;
        lock->offers.push_back(std::move(offer));
        lock->notice.reset();
    }
    result.kind = TicketOffer::Kind::Made;
    if (!continued_items.empty()) {
        // Reads the disk without the lock, so the offer has to be looked up again by id
        // afterwards; if it has gone meanwhile, the result is dropped.
        auto measured = measure_offer_items(continued_items);
        auto lock = state.lock();
        for (auto& o : lock->offers) {
            if (o.id != result.id) continue;
            if (measured) {
                o.items = std::move(measured->items);
                o.total = measured->total;
                o.file_count = measured->file_count;
            } else {
                // Items that cannot be measured are removed, so the offer does not show names with
                // no sizes behind them.
                o.items.clear();
                o.total = o.file_count = 0;
            }
            break;
        }
    }
    return result;
}

std::optional<std::string> open_link_text(const std::shared_ptr<AppState>& state,
                                          std::string_view text) {
    // The handoff is tried first, and whatever read_handoff does not accept goes on as a ticket,
    // whose parser supplies the sentence for unreadable text.
    if (auto handoff = read_handoff(text)) return open_handoff(state, *handoff);

    std::optional<std::string> outcome;
    const TicketOffer made = offer_from_ticket(*state, text);
    if (made.kind == TicketOffer::Kind::Refused) outcome = made.message;
    // Starts at once just for an offer that continues a job waiting for a link; other offers stay
    // in the list until they are started.
    if (made.kind == TicketOffer::Kind::Made && made.start_now)
        outcome = start_offer(state, made.id);
    if (outcome) {
        // The lock lives to the end of this statement, so it is released before pump_jobs runs.
        state->lock()->notice = outcome;
    } else if (made.server) {
        start_probe(state, *made.server);
    }
    pump_jobs(*state);
    return outcome;
}

}  // namespace vantoro::desktop
