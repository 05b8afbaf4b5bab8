/*
 * Turns a host and port into the one socket address a session connects to. The lookup itself is
 * passed in, with the system's getaddrinfo as the default, and the choice among its results
 * prefers IPv4.
 */
#include "vantoro/engine/session/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace vantoro::engine {
namespace {

// "[2001:db8::5]" names the address inside the brackets.
std::string_view without_brackets(std::string_view host) {
    // The size is tested first because front and back are undefined on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace

Result<std::vector<SocketAddress>> system_resolve(std::string_view host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    addrinfo* list = nullptr;
    const std::string node(host);
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno, so it is read before another call can change it;
        // the other codes have their own text.
        if (rc == EAI_SYSTEM) return fail_os(errno);
        return fail(std::string(::gai_strerror(rc)));
    }
    std::vector<SocketAddress> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Entries that do not convert are passed over, so the list can come back empty without an
        // error; resolve_address_with checks for that.
        if (auto addr = SocketAddress::from_raw(a->ai_addr, a->ai_addrlen)) out.push_back(*addr);
    }
    ::freeaddrinfo(list);
    return out;
}

Result<SocketAddress> resolve_address_with(std::string_view host, uint16_t port,
                                           const HostResolver& resolver) {
    auto found = resolver(without_brackets(host), port);
    if (!found) {
        return fail(std::move(found).error().context("cannot resolve " + std::string(host)));
    }
    // The first IPv4 address wins wherever it stands: from one IPv6 and then two IPv4 entries, the
    // second is returned. Without any IPv4 the first entry is taken.
    for (const auto& a : *found) {
        if (a.is_v4()) return a;
    }
    if (found->empty()) return fail(std::string(host) + " has no address");
    return found->front();
}

Result<SocketAddress> resolve_address(std::string_view host, uint16_t port) {
    return resolve_address_with(host, port, system_resolve);
}

}  // namespace vantoro::engine
