/*
 * Turns chunk lists into bytes and back, and picks and checks the target chunk size they carry.
 * The layout is a 20-byte run of magic, file size, target and count, then one length and id per
 * chunk, numbers little-endian. Reading accepts nothing that breaks the size rules of the cut scan
 * or disagrees with its own totals.
 */
#include "vantoro/engine/delta/chunk_list.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "vantoro/util/byte_order.hpp"

namespace vantoro::engine::delta {

namespace {

constexpr uint8_t kMagic[4] = {'V', 'T', 'D', '1'};

}  // namespace

Result<void> check_chunk_target(uint32_t target) {
    if (!std::has_single_bit(target) || target < kMinChunkTarget || target > kMaxChunkTarget)
        return fail("a chunk size of " + std::to_string(target) +
                    " bytes is not one this version uses");
    return {};
}

// Aims at no more than about 100,000 chunks between the two limits. For 3,000,000,000 bytes the
// wanted size is 30,000, rounded up to 32,768, since check_chunk_target takes powers of two only.
uint32_t chunk_target_for(uint64_t file_size) {
    const uint64_t wanted = file_size / 100'000;
    if (wanted <= kMinChunkTarget) return kMinChunkTarget;
    if (wanted >= kMaxChunkTarget) return kMaxChunkTarget;
    return static_cast<uint32_t>(std::bit_ceil(wanted));
}

std::vector<uint8_t> write_chunk_list(const ChunkList& list) {
    std::vector<uint8_t> out;
    out.reserve(kChunkListHeaderBytes + kChunkListEntryBytes * list.entries.size());
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    append_le(out, list.size, 8);
    append_le(out, list.target, 4);
    append_le(out, static_cast<uint32_t>(list.entries.size()), 4);
    for (const ChunkEntry& e : list.entries) {
        append_le(out, e.len, 4);
        out.insert(out.end(), e.id.begin(), e.id.end());
    }
    return out;
}

Result<ChunkList> read_chunk_list(std::span<const uint8_t> bytes) {
    if (bytes.size() < kChunkListHeaderBytes || std::memcmp(bytes.data(), kMagic, 4) != 0)
        return fail("not a chunk list this version reads");
    ChunkList list;
    list.size = get_le(bytes.data() + 4, 8);
    list.target = static_cast<uint32_t>(get_le(bytes.data() + 12, 4));
    const uint64_t count = get_le(bytes.data() + 16, 4);
    if (auto ok = check_chunk_target(list.target); !ok) return std::unexpected(ok.error());
    // Comes before the resize below, so a count read from the input cannot ask for more entries
    // than the bytes really hold.
    if (bytes.size() != kChunkListHeaderBytes + kChunkListEntryBytes * count)
        return fail("the chunk list is cut short or too long");

    const uint64_t longest = 4ull * list.target;
    // Only the last chunk may be shorter, because the file can end anywhere. With a target of
    // 65,536 the others span 16,384 to 262,144 bytes.
    const uint64_t shortest_inner = list.target / 4;
    list.entries.resize(count);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes.data() + kChunkListHeaderBytes + kChunkListEntryBytes * i;
        ChunkEntry& e = list.entries[i];
        e.len = static_cast<uint32_t>(get_le(p, 4));
        std::memcpy(e.id.data(), p + 4, e.id.size());
        const bool last = i + 1 == count;
        if (e.len == 0 || e.len > longest || (!last && e.len < shortest_inner))
            return fail("the chunk list has a chunk of an impossible size");
        sum += e.len;
    }
    if (sum != list.size) return fail("the chunk list does not add up to the file's size");
    return list;
}

}  // namespace vantoro::engine::delta
