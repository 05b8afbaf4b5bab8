#pragma once
// The key schedule: from a 32-byte secret shared by client and server and one
// 16-byte nonce from each side to the AES-256-GCM keys of every kind of
// traffic, all through HKDF-SHA256 (RFC 5869).
//
//   hello keys        Extract(hello salt, S), label "hello", context Nc
//   session master M  Expand(Extract(session salt, S || Nc || Ns), "master", 32)
//   hello-reply keys  M, label "hello ok", empty context
//   lane keys         M, label "c2s" or "s2c", context the epoch as big-endian u64
//   stream keys       M, label "stream", context "c2s"/"s2c" + stream index as big-endian u16
//
// Each key and IV comes from derive_key_iv: Expand(P, label || context || " key", 32)
// and Expand(P, label || context || " iv", 12).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantoro::proto {

using Secret = std::array<uint8_t, 32>;         // the shared secret S
using Nonce = std::array<uint8_t, 16>;          // a client or server nonce
using SessionMaster = std::array<uint8_t, 32>;  // M
using Prk = std::array<uint8_t, 32>;            // an HKDF pseudorandom key

enum class Direction : uint8_t { ClientToServer, ServerToClient };
// "c2s" or "s2c".
std::string_view direction_label(Direction d);

// The AES-256-GCM key and IV of one kind of traffic in one direction.
// Immutable; any number of threads may seal or open with the same keys. Each
// distinct set carries an id by which a thread finds the cipher context it
// already prepared for the key (copies share the id, as they share the key).
class PacketKeys {
  public:
    PacketKeys(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv);
    PacketKeys(const PacketKeys&) = default;
    PacketKeys& operator=(const PacketKeys&) = default;
    ~PacketKeys();

    const std::array<uint8_t, 32>& key() const { return key_; }
    const std::array<uint8_t, 12>& iv() const { return iv_; }
    uint64_t id() const { return id_; }

  private:
    std::array<uint8_t, 32> key_;
    std::array<uint8_t, 12> iv_;
    uint64_t id_;
};

// HKDF-SHA256 of RFC 5869. A length HKDF refuses (above 8160 bytes) stops the
// process with "key derivation failed".
Prk hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> input);
void hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out);

PacketKeys derive_key_iv(std::span<const uint8_t> prk, std::string_view label,
                         std::span<const uint8_t> context);

PacketKeys hello_keys(const Secret& secret, const Nonce& client_nonce);
SessionMaster session_master(const Secret& secret, const Nonce& client_nonce,
                             const Nonce& server_nonce);
PacketKeys hello_reply_keys(const SessionMaster& master);
PacketKeys lane_keys(const SessionMaster& master, Direction direction, uint64_t epoch);
PacketKeys stream_keys(const SessionMaster& master, Direction direction, uint16_t stream_index);

}  // namespace vantoro::proto
