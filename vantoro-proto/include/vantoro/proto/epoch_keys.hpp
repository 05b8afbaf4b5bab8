#pragma once
// The lane packet keys of one direction of one lane. Lane keys change every
// 2^22 packets (an epoch); the cache holds the keys of at most two epochs.
//
// The opening side only derives keys for an epoch next to the highest one it
// has opened (or, before the first packet, for epochs 0 and 1), and only a
// packet that opens changes the cache: forged or damaged packets can neither
// move the window nor make the receiver derive keys at will.
//
// A cache has no lock: it belongs to its lane, and the lane's thread has it to
// itself while sealing or opening.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::proto {

inline constexpr unsigned kEpochShift = 22;

class EpochKeyCache {
  public:
    EpochKeyCache(const SessionMaster& master, Direction direction);
    ~EpochKeyCache();
    EpochKeyCache(const EpochKeyCache&) = delete;
    EpochKeyCache& operator=(const EpochKeyCache&) = delete;

    std::optional<uint64_t> highest_opened() const { return highest_; }
    size_t size() const { return count_; }
    // The epoch of the entry at `index` (below size()), oldest entry first.
    uint64_t epoch_at(size_t index) const { return entries_[index]->epoch; }

  private:
    struct Entry {
        uint64_t epoch;
        PacketKeys keys;
    };

    const PacketKeys* find(uint64_t epoch) const;
    PacketKeys derive(uint64_t epoch) const;
    void insert(uint64_t epoch, const PacketKeys& keys);

    friend void seal_with_epoch_key(EpochKeyCache&, uint64_t, std::span<uint8_t>,
                                    std::span<const uint8_t>);
    friend Result<size_t> open_with_epoch_key(EpochKeyCache&, uint64_t, std::span<uint8_t>, size_t,
                                              const PlaceRest*);

    SessionMaster master_;
    Direction direction_;
    std::optional<uint64_t> highest_;
    std::optional<Entry> entries_[2];
    size_t count_ = 0;
};

// Seals a lane packet (associated data: its 16-byte header) with the keys of
// the packet number's epoch. A non-empty `tail` holds the last bytes of the
// body, which are sealed from there into the buffer (see seal_packet_from).
void seal_with_epoch_key(EpochKeyCache& cache, uint64_t packet_number, std::span<uint8_t> buffer,
                         std::span<const uint8_t> tail = {});

// Opens a lane packet; "packet number out of range" when its epoch is outside
// the window, else open_packet's errors.
// With `place`, the rest of the body after its first `head_len` bytes is
// decrypted where `place` says (see open_packet_placed).
Result<size_t> open_with_epoch_key(EpochKeyCache& cache, uint64_t packet_number,
                                   std::span<uint8_t> buffer, size_t head_len = 0,
                                   const PlaceRest* place = nullptr);

}  // namespace vantoro::proto
