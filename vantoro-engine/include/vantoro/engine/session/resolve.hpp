#pragma once
// Turning a host name and a port into the one socket address the engine
// connects to.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// The system resolver's answer for (host, port), in its order, or its error.
using HostResolver =
    std::function<Result<std::vector<SocketAddress>>(std::string_view host, uint16_t port)>;

// The system resolver (getaddrinfo); literal addresses need no lookup.
Result<std::vector<SocketAddress>> system_resolve(std::string_view host, uint16_t port);

// The first IPv4 address the resolver gives for (host, port), else its
// first address of any family. Errors: "cannot resolve {host}" over the
// resolver's error, "{host} has no address". An IPv6 literal may be given
// in square brackets, as host texts write it.
Result<SocketAddress> resolve_address(std::string_view host, uint16_t port);
Result<SocketAddress> resolve_address_with(std::string_view host, uint16_t port,
                                           const HostResolver& resolver);

}  // namespace vantoro::engine
