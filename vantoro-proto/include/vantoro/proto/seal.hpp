#pragma once
// Sealing and opening a buffer in place with AES-256-GCM.
//
// The buffer holds the associated data first (the clear header, and for
// hellos and probes the clear nonce after it), then the body, then room for
// the 16-byte tag. The 12-byte GCM nonce is the keys' IV with its last eight
// bytes XORed with the packet number, big-endian. Every thread keeps a few
// cipher contexts, each prepared for one key, so a packet costs neither a key
// setup nor an allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantoro/proto/keys.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::proto {

// IV bytes 0-3, then IV bytes 4-11 XOR the packet number as big-endian u64.
std::array<uint8_t, 12> packet_nonce(const std::array<uint8_t, 12>& iv, uint64_t packet_number);

// Encrypts buffer[aad_len, size - 16) in place and writes the tag into the
// last 16 bytes. A buffer shorter than aad_len + 16 stops the process, as does
// a cipher that refuses ("encryption failed").
void seal_packet(const PacketKeys& keys, uint64_t packet_number, std::span<uint8_t> buffer,
                 size_t aad_len);

// As seal_packet, but the last tail.size() bytes of the body are read from
// `tail` rather than from the buffer (their place in the buffer is written,
// never read): bytes are sealed from where they live without being copied
// in first. `tail` may not overlap the buffer. A tail longer than the body
// stops the process.
void seal_packet_from(const PacketKeys& keys, uint64_t packet_number, std::span<uint8_t> buffer,
                      size_t aad_len, std::span<const uint8_t> tail);

// Decrypts in place and checks the tag; gives the plaintext length (the
// plaintext starts at aad_len). Fails with "packet too short" or "packet failed
// the tamper check"; after a failed check the body holds only zeros, so no
// unauthenticated plaintext is left for anyone to use.
Result<size_t> open_packet(const PacketKeys& keys, uint64_t packet_number,
                           std::span<uint8_t> buffer, size_t aad_len);

}  // namespace vantoro::proto
