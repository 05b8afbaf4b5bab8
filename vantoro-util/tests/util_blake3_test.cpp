// The subtree operations checked against the independent b3sum tool: a file's
// hash composed from pieces at their true offsets equals b3sum of the file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

namespace {

using Cv = std::array<uint8_t, 32>;

std::string b3sum_of(const std::vector<uint8_t>& data) {
    char path[] = "/tmp/vantoro-b3-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = std::string("b3sum --no-names ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {};
    EXPECT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    unlink(path);
    std::string out(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

uint64_t left_len(uint64_t n) {  // largest power of two strictly below n
    uint64_t p = 1;
    while (p * 2 < n) p *= 2;
    return p;
}

// The subtree CV of [off, off+len), built recursively from smaller subtrees,
// so composition is exercised as well as direct hashing.
Cv composed_cv(const std::vector<uint8_t>& d, uint64_t off, uint64_t len, int depth) {
    Cv out;
    if (len <= 1024 || depth == 0) {
        vt_b3_subtree_cv(d.data() + off, len, off / 1024, out.data());
        return out;
    }
    uint64_t l = left_len(len);
    Cv a = composed_cv(d, off, l, depth - 1), b = composed_cv(d, off + l, len - l, depth - 1);
    vt_b3_parent_cv(a.data(), b.data(), out.data());
    return out;
}

std::string root_from_pieces(const std::vector<uint8_t>& d, int depth) {
    Cv out;
    if (d.size() <= 1024) {
        vt_b3_hash(d.data(), d.size(), out.data());
    } else {
        uint64_t l = left_len(d.size());
        Cv a = composed_cv(d, 0, l, depth), b = composed_cv(d, l, d.size() - l, depth);
        vt_b3_parent_root(a.data(), b.data(), out.data());
    }
    return vantoro::hex_encode(out);
}

}  // namespace

TEST(Blake3Tree, ComposedRootMatchesB3sumOnAwkwardSizes) {
    std::mt19937_64 rng(1234);
    const size_t sizes[] = {0,    1,    1023,       1024,           1025,     2048,
                            3000, 7000, 65536 + 17, (1u << 20) + 1, 3u << 20, (5u << 20) + 12345};
    for (size_t n : sizes) {
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        std::string want = b3sum_of(d);
        for (int depth : {0, 1, 3, 40})
            EXPECT_EQ(root_from_pieces(d, depth), want) << n << " " << depth;
    }
}

TEST(Blake3Tree, IncrementalFeedsInAnySplitGiveSameCv) {
    std::mt19937_64 rng(99);
    std::vector<uint8_t> d(64 * 1024 + 700);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const uint64_t counter = 1 << 20;  // a piece far into a large file
    Cv whole;
    vt_b3_subtree_cv(d.data(), d.size(), counter, whole.data());
    for (size_t step : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u, 50000u}) {
        vt_b3_subtree_hasher h;
        vt_b3_subtree_init(&h, counter);
        for (size_t i = 0; i < d.size(); i += step)
            vt_b3_subtree_update(&h, d.data() + i, std::min(step, d.size() - i));
        Cv got;
        vt_b3_subtree_finalize_cv(&h, got.data());
        EXPECT_EQ(got, whole) << step;
    }
}

// Whole chunks are hashed many at a time and their parents level by level;
// every cut of that work (group sizes, odd chunk counters, a short last chunk,
// feeds that split groups) must give the CV of the tree built one chunk and
// one parent at a time.
TEST(Blake3Tree, SubtreeCvMatchesChunkByChunkTreeAtAnyCounter) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> d(1100 * 1024 + 300);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    struct Case {
        uint64_t chunk;
        uint64_t len;
    };
    const Case cases[] = {
        {0, 1024},
        {1, 1024},
        {7, 1024},
        {2, 2048},
        {6, 2048},
        {5, 3 * 1024},
        {16, 16 * 1024},
        {48, 16 * 1024},
        {100, 17 * 1024},
        {256, 256 * 1024},
        {0, 512 * 1024},
        {0, 1024 * 1024},
        {77, 1023 * 1024},
        {9, 17 * 1024 + 1},
        {3, 64},
        {3, 65},
        {3, 960},
        {3, 1000},
        {500, 600 * 1024 + 300},
        {1099, 1024 + 300},
        {1100, 300},
        {1, 1099 * 1024 + 300},
    };
    for (const Case& c : cases) {
        const uint64_t off = c.chunk * 1024;
        const Cv want = composed_cv(d, off, c.len, 64);
        Cv got;
        vt_b3_subtree_cv(d.data() + off, c.len, c.chunk, got.data());
        EXPECT_EQ(got, want) << c.chunk << " " << c.len;
        for (size_t step : {1000u, 4096u, 300u * 1024 + 5}) {
            vt_b3_subtree_hasher h;
            vt_b3_subtree_init(&h, c.chunk);
            for (uint64_t i = 0; i < c.len; i += step)
                vt_b3_subtree_update(&h, d.data() + off + i, std::min<uint64_t>(step, c.len - i));
            vt_b3_subtree_finalize_cv(&h, got.data());
            EXPECT_EQ(got, want) << c.chunk << " " << c.len << " step " << step;
        }
    }
}
