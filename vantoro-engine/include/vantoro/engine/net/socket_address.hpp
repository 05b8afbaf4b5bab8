#pragma once
// An IPv4 or IPv6 socket address (address and port), as the system calls take it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro::engine {

class SocketAddress {
  public:
    // 0.0.0.0:0
    SocketAddress();

    // From a system address; nothing for a family other than IPv4 and IPv6.
    static std::optional<SocketAddress> from_raw(const sockaddr* sa, socklen_t len);
    // "1.2.3.4:5" or "[::1]:5" (a scope id as "%N" or "%name" inside the brackets).
    static std::optional<SocketAddress> parse(std::string_view text);
    static SocketAddress v4(const in_addr& addr, uint16_t port);
    static SocketAddress v6(const in6_addr& addr, uint16_t port, uint32_t scope_id = 0);
    static SocketAddress loopback_v4(uint16_t port);
    static SocketAddress loopback_v6(uint16_t port);
    // The unspecified address of a family (AF_INET or AF_INET6) with port 0.
    static SocketAddress unspecified(int family);

    int family() const { return storage_.ss_family; }
    bool is_v4() const { return family() == AF_INET; }
    bool is_v6() const { return family() == AF_INET6; }
    // An IPv4 address or an IPv4-mapped IPv6 address.
    bool is_v4_like() const;
    bool is_unspecified() const;
    uint16_t port() const;
    void set_port(uint16_t port);

    // An unspecified address becomes the loopback address of its family (port kept).
    SocketAddress loopback_if_unspecified() const;

    // "127.0.0.1:9000", "[::1]:9000".
    std::string to_string() const;

    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t raw_len() const { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool operator==(const SocketAddress& o) const;

  private:
    sockaddr_storage storage_{};
};

}  // namespace vantoro::engine
