/*
 * Holds one IPv4 or IPv6 address with its port in a single storage block, whose family decides
 * which sockaddr layout the methods read. Values come from system calls through from_raw, from
 * text through parse, or from v4 and v6, on which the loopback and unspecified makers build. Ports
 * are in host order for callers and in network order in the storage, so they are converted on the
 * way in and out. to_string writes numeric text that parse can read back, and path_memory_key
 * builds its keys from that text.
 */
#include "vantoro/engine/net/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace vantoro::engine {

SocketAddress::SocketAddress() {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage_);
    a->sin_family = AF_INET;
}

// The length may exceed the family's structure, as with a sockaddr_storage, but not fall short of
// it. Only the family's own bytes are copied and the rest stays zero. A null pointer, another
// family or a short length gives nullopt.
std::optional<SocketAddress> SocketAddress::from_raw(const sockaddr* sa, socklen_t len) {
    SocketAddress out;
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memset(&out.storage_, 0, sizeof out.storage_);
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memset(&out.storage_, 0, sizeof out.storage_);
        std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
        return out;
    }
    return std::nullopt;
}

// addr is already in network order, while port is in host order.
SocketAddress SocketAddress::v4(const in_addr& addr, uint16_t port) {
    SocketAddress out;
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage_);
    a->sin_family = AF_INET;
    a->sin_addr = addr;
    a->sin_port = htons(port);
    return out;
}

SocketAddress SocketAddress::v6(const in6_addr& addr, uint16_t port, uint32_t scope_id) {
    SocketAddress out;
    // The constructor has set up an IPv4 address; clearing it leaves no trace of that and makes
    // the flow information zero.
    std::memset(&out.storage_, 0, sizeof out.storage_);
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage_);
    a->sin6_family = AF_INET6;
    a->sin6_addr = addr;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope_id;
    return out;
}

SocketAddress SocketAddress::loopback_v4(uint16_t port) {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return v4(a, port);
}

SocketAddress SocketAddress::loopback_v6(uint16_t port) {
    return v6(in6addr_loopback, port);
}

SocketAddress SocketAddress::unspecified(int family) {
    if (family == AF_INET6) return v6(in6addr_any, 0);
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    return v4(a, 0);
}

// Takes an IPv4 address with a port, or a bracketed IPv6 address with an optional zone and a port.
// Host names are not resolved, and the port is required.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    auto parse_port = [](std::string_view p) -> std::optional<uint16_t> {
        // from_chars takes no sign or leading space for an unsigned value, and the end check
        // refuses trailing text. Five digits can still exceed the range, as 99999 does, hence the
        // test against 65535.
        if (p.empty() || p.size() > 5) return std::nullopt;
        unsigned v = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (ec != std::errc() || end != p.data() + p.size() || v > 65535) return std::nullopt;
        return static_cast<uint16_t>(v);
    };
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index
        // 1 and the port text starts at index 6.
        std::string host(text.substr(1, close - 1));
        uint32_t scope = 0;
        // inet_pton does not accept a zone, so it is cut off the host first.
        if (auto pct = host.find('%'); pct != std::string::npos) {
            std::string zone = host.substr(pct + 1);
            host.resize(pct);
            if (zone.empty()) return std::nullopt;
            unsigned v = 0;
            auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
            if (ec == std::errc() && end == zone.data() + zone.size()) {
                // A numeric zone is taken as it stands, without asking whether such an interface
                // exists; a name has to resolve on this machine.
                scope = v;
            } else {
                scope = if_nametoindex(zone.c_str());
                if (scope == 0) return std::nullopt;
            }
        }
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        return v6(a6, *port, scope);
    }
    // Splitting at the last colon turns an unbracketed "::1:80" into the host "::1", which
    // inet_pton then refuses as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return v4(a4, *port);
}

// IPv4-mapped IPv6 addresses count as well, though they are stored in the IPv6 layout.
bool SocketAddress::is_v4_like() const {
    if (is_v4()) return true;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
}

bool SocketAddress::is_unspecified() const {
    if (is_v4()) return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr == 0;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    return IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
}

uint16_t SocketAddress::port() const {
    if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

void SocketAddress::set_port(uint16_t port) {
    if (is_v4())
        reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

// A wildcard address is good for binding but names no particular peer. This swaps in the loopback
// address of the same family and keeps the port.
SocketAddress SocketAddress::loopback_if_unspecified() const {
    if (!is_unspecified()) return *this;
    return is_v4() ? loopback_v4(port()) : loopback_v6(port());
}

std::string SocketAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN + 16] = {};
    if (is_v4()) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string out = "[" + std::string(buf);
    // The scope is written as a number, which parse accepts without an interface lookup: scope 3
    // on fe80::1 with port 80 gives "[fe80::1%3]:80".
    if (a->sin6_scope_id != 0) out += "%" + std::to_string(a->sin6_scope_id);
    return out + "]:" + std::to_string(port());
}

// Compares field by field, so padding and IPv6 flow information do not matter. An IPv4 address and
// its IPv4-mapped IPv6 form are different here, because their families differ.
bool SocketAddress::operator==(const SocketAddress& o) const {
    if (family() != o.family()) return false;
    if (is_v4()) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage_);
        return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage_);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0 &&
           a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id;
}

}  // namespace vantoro::engine
