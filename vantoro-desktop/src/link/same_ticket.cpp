/*
 * Decides whether two tickets mean the same transfer: size and file count matter only for sets,
 * and the host's letter case never does.
 */
#include "vantoro/desktop/link/same_ticket.hpp"

#include "vantoro/util/ascii.hpp"

namespace vantoro::desktop {

bool same_ticket(const TicketView& a, const TicketView& b) {
    if (!equals_ignoring_ascii_case(a.host, b.host)) return false;
    if (a.direction != b.direction || a.remote_path != b.remote_path) return false;
    if (a.set != b.set) return false;
    return !a.set || (a.size == b.size && a.file_count == b.file_count);
}

}  // namespace vantoro::desktop
