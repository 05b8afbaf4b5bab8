/*
 * Keeps the packet keys of at most two epochs for one direction of a session, and seals and opens
 * lane packets with them; a packet's epoch is its number shifted right by kEpochShift. Sealing
 * caches a missing key at once, while opening caches a derived key only after the tag check, so a
 * forged packet number cannot push out a key in use. The highest epoch opened so far limits which
 * further epochs are derived at all.
 */
#include "vantoro/proto/epoch_keys.hpp"

#include <openssl/crypto.h>

#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"

namespace vantoro::proto {
namespace {

// Before any packet has opened, only epochs 0 and 1 may be tried.
constexpr uint64_t kFirstWindowLastPacket = (uint64_t{2} << kEpochShift) - 1;  // 0x7F_FFFF

}  // namespace

EpochKeyCache::EpochKeyCache(const SessionMaster& master, Direction direction)
    : master_(master), direction_(direction) {}

EpochKeyCache::~EpochKeyCache() {
    OPENSSL_cleanse(master_.data(), master_.size());
}

// The pointer aims into entries_, so it must not be used after the next insert.
const PacketKeys* EpochKeyCache::find(uint64_t epoch) const {
    for (size_t i = 0; i < count_; ++i)
        if (entries_[i]->epoch == epoch) return &entries_[i]->keys;
    return nullptr;
}

PacketKeys EpochKeyCache::derive(uint64_t epoch) const {
    return lane_keys(master_, direction_, epoch);
}

// Does not look for a duplicate, so callers insert only after find has given nothing.
void EpochKeyCache::insert(uint64_t epoch, const PacketKeys& keys) {
    if (count_ == 2) {
        // The older epoch goes; the one kept moves to the front.
        size_t keep = entries_[0]->epoch < entries_[1]->epoch ? 1 : 0;
        // With epochs 4 and 5 held in that order, inserting 6 moves 5 to slot 0 and puts 6 in slot
        // 1.
        if (keep == 1) entries_[0] = std::move(entries_[1]);
        entries_[1].reset();
        count_ = 1;
    }
    entries_[count_++].emplace(Entry{epoch, keys});
}

void seal_with_epoch_key(EpochKeyCache& cache, uint64_t packet_number, std::span<uint8_t> buffer,
                         std::span<const uint8_t> tail) {
    const uint64_t epoch = packet_number >> kEpochShift;
    const PacketKeys* keys = cache.find(epoch);
    if (!keys) {
        cache.insert(epoch, cache.derive(epoch));
        keys = cache.find(epoch);
    }
    seal_packet_from(*keys, packet_number, buffer, kHeaderLen, tail);
}

Result<size_t> open_with_epoch_key(EpochKeyCache& cache, uint64_t packet_number,
                                   std::span<uint8_t> buffer, size_t head_len,
                                   const PlaceRest* place) {
    const uint64_t epoch = packet_number >> kEpochShift;
    auto raise_highest = [&] {
        if (!cache.highest_ || *cache.highest_ < epoch) cache.highest_ = epoch;
    };
    if (const PacketKeys* keys = cache.find(epoch)) {
        auto len =
            VT_TRY(open_packet_placed(*keys, packet_number, buffer, kHeaderLen, head_len, place));
        raise_highest();
        return len;
    }
    bool in_window;
    if (!cache.highest_) {
        in_window = packet_number <= kFirstWindowLastPacket;
    } else {
        const uint64_t h = *cache.highest_;
        // With h = 5, epochs 4 to 6 pass; with h = 0, testing against h - 1 would wrap and refuse
        // epoch 0.
        in_window = epoch + 1 >= h && epoch <= h + 1;  // h - 1 <= e <= h + 1 without wrapping
    }
    if (!in_window) return fail("packet number out of range");
    PacketKeys keys = cache.derive(epoch);
    auto len = VT_TRY(open_packet_placed(keys, packet_number, buffer, kHeaderLen, head_len, place));
    cache.insert(epoch, keys);
    raise_highest();
    return len;
}

}  // namespace vantoro::proto
