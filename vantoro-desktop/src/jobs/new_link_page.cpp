/*
 * Keeps the web page where a job can get a fresh link in one of two Job fields, chosen by the
 * shape of the address's path. Reading it back prefers `again` over `portal_link`, and the page is
 * released for opening only when https_url_host accepts it and its host matches the ticket's.
 */
#include "vantoro/desktop/jobs/new_link_page.hpp"

#include "vantoro/desktop/records/saved_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/url_host.hpp"

namespace vantoro::desktop {

bool is_portal_page(std::string_view address) {
    if (const size_t scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    const size_t slash = address.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view path = address.substr(slash + 1);
    return path.starts_with("r/") || path.starts_with("send/");
}

void set_new_link_page(Job& job, std::string address) {
    if (is_portal_page(address))
        job.portal_link = std::move(address);
    else
        job.again = std::move(address);
}

std::optional<std::string> new_link_page(const Job& job) {
    if (job.again) return job.again;
    return job.portal_link;
}

std::optional<std::string> openable_link_page(const Job& job) {
    auto page = new_link_page(job);
    if (!page) return std::nullopt;
    auto host = receive::https_url_host(*page);
    if (!host || !host_matches(*host, engine::split_host_port(job.ticket.host, 0).host))
        return std::nullopt;
    return page;
}

}  // namespace vantoro::desktop
