#pragma once
// Every link enters here, however it arrives: a receive-portal hand-off
// becomes an upload offer redeemed on a thread of its own; any other text is
// read as a transfer ticket and becomes an offer card for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// What offer_from_ticket made of a link.
struct TicketOffer {
    enum class Kind { Refused, AlreadyOpen, Made };
    Kind kind = Kind::Refused;
    std::string message;     // Refused: the sentence
    uint64_t id = 0;         // Made: the new offer
    bool start_now = false;  // Made: it continues a job that waits for a link
    // The HTTPS address of the ticket's server, whenever the text was a ticket.
    std::optional<std::string> server;
};

// Opens `text` (as it came, untrimmed). Ends with the pump. Answers the
// sentence it also stored as the notice, or nothing. Call without the lock.
std::optional<std::string> open_link_text(const std::shared_ptr<AppState>& state,
                                          std::string_view text);

// Turns the text of a transfer link into an offer card: refused while the
// same transfer runs or waits, continuing a paused or failed job of it,
// replacing older cards of it. The canonical ticket text is remembered as
// opened whatever follows, so the same link opens once per run. Publishes
// nothing. Call without the lock.
TicketOffer offer_from_ticket(AppState& state, std::string_view text);

// The page to open for a new link, from a vantoro:// link's "again=" query
// piece: an https address on the ticket's own host (`ticket_host`, port
// aside, letters in either case), else none.
std::optional<std::string> again_address(std::string_view text, std::string_view ticket_host);

// Whether the link text asks to resume: its query holds the piece "resume=1".
bool asks_to_resume(std::string_view text);

inline constexpr std::string_view kAlreadyUsed = "This link has already been used or dismissed.";

// Starts a request thread of a link or an offer that nobody joins.
Result<void> start_link_thread(std::string name, std::function<void()> body);
// The sentence for a step whose thread the system refused to start.
std::string could_not_start_text(const Error& error);

}  // namespace vantoro::desktop
