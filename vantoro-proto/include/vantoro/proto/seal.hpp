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

// Where the rest of a body goes once its head is open: a callable seen through
// a pointer, so opening a packet allocates nothing. It gets the opened head,
// which is not authenticated yet, and answers room of exactly the rest's size,
// or an empty span to leave the rest in the buffer.
class PlaceRest {
  public:
    template <class F>
    explicit PlaceRest(F& f)
        : target_(&f), call_([](void* t, std::span<const uint8_t> head) {
              return std::span<uint8_t>((*static_cast<F*>(t))(head));
          }) {}
    std::span<uint8_t> operator()(std::span<const uint8_t> head) const {
        return call_(target_, head);
    }

  private:
    void* target_;
    std::span<uint8_t> (*call_)(void*, std::span<const uint8_t>);
};

// As open_packet, but with `place` and a body of at least `head_len` bytes the
// body's first head_len bytes are decrypted in place first, `place` is asked
// where the rest goes, and the rest is decrypted straight there (a packet's
// bytes land where they belong without a copy). The tag is checked last: on a
// failed check the head and the room hold only zeros. Without `place`, or
// with a shorter body, this is open_packet.
Result<size_t> open_packet_placed(const PacketKeys& keys, uint64_t packet_number,
                                  std::span<uint8_t> buffer, size_t aad_len, size_t head_len,
                                  const PlaceRest* place);

}  // namespace vantoro::proto
