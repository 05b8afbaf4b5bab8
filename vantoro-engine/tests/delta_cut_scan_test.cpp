// The cut scanner against the byte-at-a-time model: whatever the split of the
// bytes into calls and whatever the thread count, including cuts planted in
// the first bytes a chunk hashes, where the scanner computes the hash exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "delta/cut_scan.hpp"
#include "delta_model.hpp"

namespace vantoro::engine::delta {
namespace {

using testing::model_cuts;
using testing::random_bytes;

TEST(CutScanner, MaskTable) {
    struct Row {
        uint32_t target, early, late;
    };
    const Row rows[] = {
        {65'536, 0xFFFF8000, 0xFFFE0000},    {131'072, 0xFFFFC000, 0xFFFF0000},
        {262'144, 0xFFFFE000, 0xFFFF8000},   {524'288, 0xFFFFF000, 0xFFFFC000},
        {1'048'576, 0xFFFFF800, 0xFFFFE000}, {2'097'152, 0xFFFFFC00, 0xFFFFF000},
        {4'194'304, 0xFFFFFE00, 0xFFFFF800},
    };
    for (const Row& r : rows) {
        CutScanner s(r.target);
        EXPECT_EQ(s.early_mask(), r.early) << r.target;
        EXPECT_EQ(s.late_mask(), r.late) << r.target;
    }
}

// Cuts of `data` scanned in pieces of the given sizes (the last repeated).
std::vector<size_t> scan_in_pieces(const std::vector<uint8_t>& data, uint32_t T,
                                   const std::vector<size_t>& pieces, size_t threads) {
    CutScanner scanner(T);
    std::vector<size_t> all, cuts;
    size_t pos = 0, i = 0;
    while (pos < data.size()) {
        const size_t n = std::min(pieces[std::min(i++, pieces.size() - 1)], data.size() - pos);
        cuts.clear();
        scanner.scan(std::span(data).subspan(pos, n), cuts, threads);
        for (size_t c : cuts) all.push_back(pos + c);
        pos += n;
    }
    EXPECT_EQ(scanner.pending(), data.size() - (all.empty() ? 0 : all.back()));
    return all;
}

void expect_same_cuts(const std::vector<uint8_t>& data, uint32_t T) {
    const auto model = model_cuts(data, T);
    const std::vector<std::vector<size_t>> splits = {
        {data.size()}, {1 << 20}, {3, 30, 1, 31, 2 << 20, 4093}, {(9 << 20) + 1, 5}};
    for (const auto& split : splits)
        for (size_t threads : {1, 3, 8})
            EXPECT_EQ(scan_in_pieces(data, T, split, threads), model)
                << "first piece " << split[0] << ", threads " << threads;
}

TEST(CutScanner, AgreesWithModelOnAnySplit) {
    auto data = random_bytes(12 << 20, 21);
    // A run of zeros forces cuts at 4T, some across the pieces' edges.
    std::fill(data.begin() + (5 << 20), data.begin() + (7 << 20), 0);
    expect_same_cuts(data, 65'536);
    expect_same_cuts(data, 1'048'576);
}

// Makes the `m`-th hashed byte of the chunk starting at `start` the first one
// whose hash meets the early threshold, by choosing the chunk's hashed bytes.
bool plant_early_cut(std::vector<uint8_t>& data, size_t start, uint32_t T, int m) {
    CutScanner probe(T);
    const uint32_t early = probe.early_mask();
    const size_t first = start + T / 4;  // the first hashed byte
    auto hash_upto = [&](int count) {
        uint32_t h = 0;
        for (int j = 0; j < count; ++j) h = 2 * h + GEAR[data[first + j]];
        return h;
    };
    for (int tries = 0; tries < 64; ++tries) {
        // Bytes before the last three must not cut on their own.
        bool clean = true;
        for (int j = 1; j <= m - 3 && clean; ++j) clean = (hash_upto(j) & early) != 0;
        if (clean) {
            const int free = std::min(m, 3);
            const uint32_t base = hash_upto(m - free);
            for (uint32_t v = 0; v < (1u << (8 * free)); ++v) {
                uint32_t h = base;
                bool early_hit = false;
                for (int j = 0; j < free; ++j) {
                    h = 2 * h + GEAR[(v >> (8 * j)) & 0xFF];
                    if ((h & early) == 0) {
                        early_hit = j == free - 1;
                        if (!early_hit) break;
                    }
                }
                if (early_hit) {
                    for (int j = 0; j < free; ++j)
                        data[first + m - free + j] = static_cast<uint8_t>(v >> (8 * j));
                    return true;
                }
            }
        }
        for (int j = 0; j < m; ++j)
            data[first + j] = static_cast<uint8_t>(data[first + j] * 7 + 13);
    }
    return false;
}

TEST(CutScanner, CutsInTheFirstHashedBytes) {
    constexpr uint32_t T = 65'536;
    for (int m : {2, 3, 30, 31, 32, 33, 40}) {
        // Zeros never cut before 4T, so the planted cut is the first one.
        std::vector<uint8_t> data(3 << 20, 0);
        auto noise = random_bytes(T / 4 + 64, m);
        std::copy(noise.begin(), noise.end(), data.begin());
        ASSERT_TRUE(plant_early_cut(data, 0, T, m)) << m;
        const auto model = model_cuts(data, T);
        ASSERT_FALSE(model.empty());
        ASSERT_EQ(model[0], T / 4 + m) << m;
        expect_same_cuts(data, T);
    }
}

}  // namespace
}  // namespace vantoro::engine::delta
