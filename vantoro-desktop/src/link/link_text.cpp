/*
 * Reduces pasted text to a ticket or to a sentence that says why it cannot be used. The text may
 * be a link, a bare ticket or a copied command line; quotes, the option, the query and the scheme
 * are peeled off in that order before the engine parses the rest. The helpers return views into
 * the caller's text, so that text must outlive them.
 */
#include "vantoro/desktop/link/link_text.hpp"

#include <string>

#include "vantoro/util/ascii.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {
namespace {

constexpr std::string_view kTicketOption = "--ticket";

std::unexpected<Error> refuse(std::string_view sentence) {
    return fail(std::string(sentence));
}

bool has_white_space(std::string_view s) {
    // Steps by whole code points, so white space is looked for at the start of a character and not
    // in the middle of one.
    for (size_t i = 0; i < s.size(); i += decode_utf8(s, i).length)
        if (white_space_at(s, i) != 0) return true;
    return false;
}

// The word after "--ticket" in a copied command line: "=" signs, then white
// space, are skipped; the word ends at the next white space.
std::string_view ticket_option_word(std::string_view s) {
    // The option must be present: the result of find is used unchecked, and parse_link_text has
    // tested for it.
    s.remove_prefix(s.find(kTicketOption) + kTicketOption.size());
    while (!s.empty() && s.front() == '=') s.remove_prefix(1);
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = begin;
    while (end < s.size() && white_space_at(s, end) == 0) end += decode_utf8(s, end).length;
    return s.substr(begin, end - begin);
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The characters a host text may hold: names, IPv4, bracketed IPv6, a port.
bool plain_host(std::string_view host) {
    // Empty text passes this loop, which is why parse_link_text tests for an empty host
    // beforehand.
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The quotes need not be paired or alike: "abc with a lone opening quote gives abc.
std::string_view unwrap_pasted(std::string_view s) {
    s = trim_white_space(s);
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

Result<engine::Ticket> parse_link_text(std::string_view text) {
    if (text.size() > kMaxLinkTextBytes || !valid_utf8(text)) return refuse(kLinkNotReadable);

    std::string_view s = unwrap_pasted(text);
    // White space is what tells a command line from a link whose own characters happen to contain
    // the option. The word is unwrapped again because its value may be quoted: --ticket="abc"
    // gives abc.
    if (has_white_space(s) && s.find(kTicketOption) != std::string_view::npos)
        s = unwrap_pasted(ticket_option_word(s));

    // The query is no part of the ticket; asks_to_resume and again_address read it from the full
    // text. Without '?' or '#' the search gives npos and the text stays whole.
    s = s.substr(0, s.find_first_of("?#"));

    std::string_view ticket_text;
    if (starts_with_ignoring_ascii_case(s, kLinkScheme)) {
        const std::string_view path = without_trailing_slashes(s.substr(kLinkScheme.size()));
        if (!starts_with_ignoring_ascii_case(path, kLinkTicketPath) ||
            path.size() == kLinkTicketPath.size())
            return refuse(kLinkWithoutTransfer);
        ticket_text = path.substr(kLinkTicketPath.size());
    } else {
        ticket_text = without_trailing_slashes(s);
    }

    auto ticket = engine::parse_ticket(ticket_text);
    if (!ticket) {
        // The wording of the engine's error decides here, so a change to that message can change
        // which sentence the user sees.
        const bool names_version = ticket.error().message().find("version") != std::string::npos;
        return refuse(names_version ? kLinkNeedsNewerVersion : kLinkNotReadable);
    }
    // Written back into the ticket, so callers get the trimmed host and not just a check of it.
    ticket->h = std::string(trim_white_space(ticket->h));
    if (ticket->h.empty()) return refuse(kLinkWithoutHost);
    if (!plain_host(ticket->h)) return refuse(kLinkNotReadable);
    return ticket;
}

}  // namespace vantoro::desktop
