#pragma once
// The system's count of UDP datagrams it could not deliver (receive buffer full
// and the like), IPv4 and IPv6 together. A receiver reports the growth over a
// session as its receive-buffer drops.

#include <cstdint>
#include <string_view>

namespace vantoro::engine {

// "Udp: InErrors" of /proc/net/snmp plus "Udp6InErrors" of /proc/net/snmp6; a
// file that is missing or unreadable counts 0.
uint64_t udp_receive_errors();

// The same figures read from given file texts (for tests).
uint64_t udp_in_errors_v4(std::string_view snmp);
uint64_t udp_in_errors_v6(std::string_view snmp6);

}  // namespace vantoro::engine
