#include "vantoro/engine/sender/send_shared.hpp"

#include <algorithm>

namespace vantoro::engine {

uint64_t SendShared::block_len(uint64_t block) const {
    uint64_t start = block * block_size;
    if (start >= size) return 0;
    return std::min(block_size, size - start);
}

bool SendShared::mark_block_done(uint64_t block) {
    if (done_bits.set(block)) return false;
    blocks_done.fetch_add(1);
    bytes_done.fetch_add(block_len(block));
    return true;
}

void SendShared::record_error(const std::string& text) {
    std::lock_guard lk(error_lock);
    if (!first_error) first_error = text;
    stopped.store(true);
}

void SendShared::raise_send_limit(uint64_t limit) {
    uint64_t cur = send_limit.load();
    while (cur < limit && !send_limit.compare_exchange_weak(cur, limit)) {
    }
}

}  // namespace vantoro::engine
