/*
 * Settles blocks and keeps the session-wide counters that the lanes update together. The bitmap
 * decides which call settles a block, so a block acknowledged twice is counted once, and the
 * counts follow through a tally that is added atomically.
 */
#include "sender/send_shared.hpp"

#include <algorithm>
#include <utility>

namespace vantoro::engine {

uint64_t SendShared::block_len(uint64_t block) const {
    uint64_t start = block * block_size;
    if (start >= size) return 0;
    // With size 10 and block_size 4, block 2 starts at 8 and gets 2 bytes, while block 3 starts at
    // 12 and gets 0.
    return std::min(block_size, size - start);
}

bool SendShared::mark_block_done(uint64_t block) {
    DoneTally tally;
    const bool settled = mark_block_done(block, tally);
    add_done(tally);
    return settled;
}

bool SendShared::mark_block_done(uint64_t block, DoneTally& tally) {
    if (done_bits.set(block)) return false;
    ++tally.blocks;
    tally.bytes += block_len(block);
    return true;
}

void SendShared::add_done(const DoneTally& tally) {
    if (tally.blocks == 0) return;
    blocks_done.fetch_add(tally.blocks);
    bytes_done.fetch_add(tally.bytes);
}

void SendShared::record_error(const Error& error) {
    std::lock_guard lk(error_lock);
    if (!first_error) first_error = error;
    stopped.store(true);
}

SourceHash source_hash_of(std::optional<std::string> digest) {
    if (!digest) return NoSourceHash{};
    return std::move(*digest);
}

const std::string* source_digest(const SourceHash& hash) {
    return std::get_if<std::string>(&hash);
}

void SendShared::raise_send_limit(uint64_t limit) {
    // A failed exchange reloads cur, so the loop ends as soon as another lane has set an equal or
    // higher limit.
    uint64_t cur = send_limit.load();
    while (cur < limit && !send_limit.compare_exchange_weak(cur, limit)) {
    }
}

}  // namespace vantoro::engine
