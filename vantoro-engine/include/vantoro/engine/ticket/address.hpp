#pragma once
// Host texts of servers and the HTTPS base address built from them.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantoro/engine/ticket/ticket.hpp"

namespace vantoro::engine {

struct HostPort {
    std::string host;   // an IPv6 address keeps its square brackets
    uint16_t port = 0;  // never 0
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". With a default port of 0
// or 443 the port written in the text wins (443 when there is none); any
// other default wins over the text. A text that cannot be split is the host
// as a whole. Never fails.
HostPort split_host_port(std::string_view host_text, uint16_t default_port);

// "https://host" with ":port" unless the port is 443, from the ticket's host
// text and HTTPS port.
std::string https_base_url(const Ticket& ticket);

// The same rule for a host text and HTTPS port kept outside a ticket.
std::string link_https_base_url(std::string_view host_text, uint16_t https_port);

}  // namespace vantoro::engine
