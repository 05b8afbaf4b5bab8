#pragma once
// The page where a new link for a job is fetched: the address the job's link
// came with. A receive portal's page is kept in memory only; any other page
// is saved with the job.

#include <optional>
#include <string>
#include <string_view>

#include "vantoro/desktop/records/job.hpp"

namespace vantoro::desktop {

// Whether the address's path (after the host, the host following the first
// "://") begins with "r/" or "send/": a receive portal's page.
bool is_portal_page(std::string_view address);

// Puts the address on the job: as its saved `again`, or as its memory-only
// portal page when it is one.
void set_new_link_page(Job& job, std::string address);

// The page to open for a new link: `again`, else the portal page; none when
// the job has neither.
std::optional<std::string> new_link_page(const Job& job);

// The page a resume may open in the browser: the new-link page when it is an
// absolute https address without white space or control characters on the
// job's own server (host names compared without regard to ASCII case, ports
// not compared). transfers.json can be old or edited by hand, so any other
// address counts as none.
std::optional<std::string> openable_link_page(const Job& job);

}  // namespace vantoro::desktop
