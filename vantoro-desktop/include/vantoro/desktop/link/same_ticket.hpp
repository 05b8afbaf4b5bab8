#pragma once
// Whether two links name the same transfer.

#include "vantoro/desktop/records/ticket_view.hpp"

namespace vantoro::desktop {

// The same host (ASCII letters in either case), direction and remote path,
// and both sets or neither; two sets also agree in size and file count. Web
// port, names, start-by and resume hours do not count.
bool same_ticket(const TicketView& a, const TicketView& b);

}  // namespace vantoro::desktop
