/*
 * Parses ticket text once, at construction, keeping success or failure; the text must be
 * initialised before the parse.
 */
#include "vantoro/desktop/records/ticket_text.hpp"

namespace vantoro::desktop {

TicketText::TicketText(std::string text)
    : text_(std::move(text)),
      read_(std::make_shared<const Result<engine::Ticket>>(engine::parse_ticket(text_))) {}

}  // namespace vantoro::desktop
