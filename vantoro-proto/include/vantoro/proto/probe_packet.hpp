#pragma once
// The route probe: one 64-byte sealed datagram that asks a transfer port
// whether it serves a ticket, and the answer only a server holding the
// ticket's secret can give. Both have the same form:
//
//   bytes 0-15   packet header: kind 6, flags (1 ask, 3 answer), connection
//                id = the ticket's first lane id, packet number 0
//   bytes 16-31  the asker's nonce, in clear
//   bytes 32-63  16 sealed bytes and the GCM tag; bytes 0-31 are the
//                associated data
//
// Keys: PRK = HKDF-Extract(kProbeSalt, wire secret), then derive_key_iv(PRK,
// "probe ask" or "probe answer", the nonce).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vantoro/proto/keys.hpp"

namespace vantoro::proto {

inline constexpr size_t kProbeLen = 64;
inline constexpr uint8_t kProbeAskFlags = 1;
inline constexpr uint8_t kProbeAnswerFlags = 3;
using ProbeDatagram = std::array<uint8_t, kProbeLen>;

struct ProbeKeys {
    PacketKeys ask;
    PacketKeys answer;
};
ProbeKeys probe_keys(const Secret& wire_secret, const Nonce& nonce);

// A probe datagram with 16 zero bytes sealed under `keys`.
ProbeDatagram seal_probe(const PacketKeys& keys, uint8_t flags, uint32_t lane_id,
                         const Nonce& nonce);

// What a probe datagram shows without keys: exactly 64 bytes of protocol
// version 3, kind 6 and packet number 0; nothing for anything else.
struct ProbeHead {
    uint8_t flags = 0;
    uint32_t lane_id = 0;
    Nonce nonce{};
};
std::optional<ProbeHead> read_probe_head(std::span<const uint8_t> datagram);

// Whether a 64-byte datagram's sealed part opens under `keys` (the
// datagram itself is left as it is).
bool probe_opens(const PacketKeys& keys, std::span<const uint8_t> datagram);

}  // namespace vantoro::proto
