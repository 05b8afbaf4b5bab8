#pragma once
// Where a session goes: the server's transfer port as a ticket names it, and
// the path-memory forms keyed on its UDP address.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/proto/keys.hpp"

namespace vantoro::engine {

struct SessionTarget {
    std::vector<uint32_t> conn_ids;         // the lane ids the ticket grants, lane 0 first
    SocketAddress udp_addr;                 // the UDP transfer port
    std::optional<SocketAddress> tcp_addr;  // the TCP transfer port, when the ticket names one
    proto::Secret wire_secret{};
};

// "udp:" and the target's UDP address.
std::string path_memory_key(const SessionTarget& target);

// The run options for the target: a copy adjusted by what its path achieved.
XferOptions apply_path_memory(const SessionTarget& target, const XferOptions& options);

// Remembers what a run to the target achieved (rate in bytes/s); never fails.
void save_path_memory(const SessionTarget& target, double rate, double min_rtt_ms, uint64_t lanes);

}  // namespace vantoro::engine
