#pragma once
// Test helpers for the delta tests: deterministic bytes and the cut rule
// written out plainly, one byte at a time, as the reference the fast scanner
// must agree with.
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "delta/cut_scan.hpp"
#include "vantoro/engine/delta/chunk_list.hpp"

namespace vantoro::engine::delta::testing {

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 32);
    }
    return out;
}

inline ChunkId sha_id(const uint8_t* p, size_t n) {
    uint8_t d[32];
    SHA256(p, n, d);
    ChunkId id;
    std::memcpy(id.data(), d, 16);
    return id;
}

// Offsets just after every cut of `data` (the last chunk's end not included).
inline std::vector<size_t> model_cuts(const std::vector<uint8_t>& data, uint32_t T) {
    int k = 0;
    while ((1u << k) < T) ++k;
    std::vector<size_t> cuts;
    uint32_t h = 0;
    uint64_t L = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        ++L;
        if (L <= T / 4) continue;
        h = 2 * h + GEAR[data[i]];
        if ((L < T && h < (1u << (31 - k))) || (L >= T && h < (1u << (33 - k))) || L == 4ull * T) {
            cuts.push_back(i + 1);
            h = 0;
            L = 0;
        }
    }
    return cuts;
}

inline ChunkList model_chunks(const std::vector<uint8_t>& data, uint32_t T) {
    ChunkList list{{}, data.size(), T};
    size_t start = 0;
    for (size_t cut : model_cuts(data, T)) {
        list.entries.push_back({sha_id(&data[start], cut - start), uint32_t(cut - start)});
        start = cut;
    }
    if (start < data.size())
        list.entries.push_back(
            {sha_id(&data[start], data.size() - start), uint32_t(data.size() - start)});
    return list;
}

}  // namespace vantoro::engine::delta::testing
