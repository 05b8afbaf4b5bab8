#pragma once
// The ticket a job runs with: its text as the link gave it (a bare ticket or
// a link that carries one) and the ticket that text reads as, read once when
// the text is given. Every question the window asks the job's server starts
// from the read ticket; the text goes to the worker as it is. Memory only.

#include <memory>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

class TicketText {
  public:
    TicketText(std::string text);
    TicketText(const char* text) : TicketText(std::string(text)) {}

    const std::string& text() const { return text_; }
    // The ticket, or why the text is none.
    const Result<engine::Ticket>& read() const { return *read_; }

  private:
    std::string text_;
    std::shared_ptr<const Result<engine::Ticket>> read_;  // shared by copies
};

}  // namespace vantoro::desktop
