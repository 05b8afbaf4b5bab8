#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/scratch.hpp"
#include "vantoro/engine/treehash/treehash.hpp"
#include "vantoro/util/blake3_tree.h"

using namespace vantoro::engine;
using namespace vantoro::engine::treehash;
using vantoro::engine::test_support::ScratchDir;
namespace ts = vantoro::engine::test_support;

namespace {

Cv plain_hash(const std::vector<uint8_t>& data) {
    Cv out;
    vt_b3_hash(data.data(), data.size(), out.data());
    return out;
}

// A file on disk that counts the bytes read back through it.
struct CountingOps : platform::FileOps {
    uint64_t read = 0;
    ssize_t pread(int fd, void* buf, size_t n, uint64_t off) override {
        ssize_t r = FileOps::pread(fd, buf, n, off);
        if (r > 0) read += static_cast<uint64_t>(r);
        return r;
    }
};

struct TreeFixture {
    ScratchDir dir;
    std::vector<uint8_t> data;
    platform::File file;
    explicit TreeFixture(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        ts::write_file(dir / "f", data);
        file = ts::open_rw(dir / "f");
    }
    // Hashes the buffers [cuts[i], cuts[i+1]) in the given order into a cache.
    TreeCache feed(const std::vector<std::pair<uint64_t, uint64_t>>& buffers, bool known) {
        TreeCache tree(known ? std::optional<uint64_t>(data.size()) : std::nullopt);
        for (auto [a, b] : buffers)
            for (const PieceCv& p :
                 hash_range_cvs(a, std::span(data).subspan(a, b - a), known, data.size()))
                merge_cvs(tree, p.offset, p.cv, p.length);
        return tree;
    }
    // The same through the shared tree, which puts cut chunks together.
    TreeCache feed_shared(const std::vector<std::pair<uint64_t, uint64_t>>& buffers, bool known,
                          size_t& waiting) {
        TreeHash shared(known ? std::optional<uint64_t>(data.size()) : std::nullopt);
        for (auto [a, b] : buffers)
            add_buffer(shared, a, std::span(data).subspan(a, b - a), known, data.size());
        waiting = shared.edges.waiting();
        return std::move(shared.tree);
    }
    uint64_t root_and_count(TreeCache& tree, Cv& root) {
        CountingOps ops;
        platform::install_file_ops(&ops);
        auto r = tree_root(tree, file, data.size());
        platform::install_file_ops(nullptr);
        EXPECT_TRUE(r) << r.error().to_string();
        root = r.value_or(Cv{});
        return ops.read;
    }
};

}  // namespace

TEST(TreeArithmetic, SpineSplitsAndPieces) {
    EXPECT_EQ(treehash_spine_splits(1024), (std::vector<uint64_t>{0}));
    EXPECT_EQ(treehash_spine_splits(1025), (std::vector<uint64_t>{0, 1024}));
    EXPECT_EQ(treehash_spine_splits(3000), (std::vector<uint64_t>{0, 2048}));
    EXPECT_EQ(treehash_spine_splits(7000), (std::vector<uint64_t>{0, 4096, 6144}));
    EXPECT_EQ(split_aligned_subtrees(0, 7000, true, 7000),
              (std::vector<Piece>{{0, 4096}, {4096, 2904}}));
    // A whole power-of-two file is never a piece: it is the root.
    EXPECT_TRUE(split_aligned_subtrees(0, 1048576, true, 1048576).empty());
    // A buffer over [1000, 5000) of a longer file: only whole subtrees inside.
    std::vector<uint8_t> buf(4000);
    auto cvs = hash_range_cvs(1000, buf, true, 1 << 20);
    ASSERT_EQ(cvs.size(), 2u);
    EXPECT_EQ(cvs[0].offset, 1024u);
    EXPECT_EQ(cvs[0].length, 1024u);
    EXPECT_EQ(cvs[1].offset, 2048u);
    EXPECT_EQ(cvs[1].length, 2048u);
}

// A buffer hashed while it fills gives the values of the whole buffer hashed
// at once, however its bytes arrive: a byte, a block or a read's stretch at a
// time, edges inside chunks and inside the pieces, the file's end included.
TEST(TreeArithmetic, RangeHashedAsItFillsMatchesTheWholeRange) {
    const uint64_t size = 3 * 1048064 + 5000;
    const auto data = ts::random_bytes(size, 3);
    struct Case {
        uint64_t offset, length;
    };
    const Case cases[] = {{7 * 1000, 1048064},
                          {1048064, 1048064},
                          {0, 1 << 20},
                          {1000, 300000},
                          {size - 700000, 700000},
                          {size - 500, 500},
                          {2 * 1048064 + 3, size - 2 * 1048064 - 3}};
    for (const Case& c : cases) {
        const auto bytes = std::span(data).subspan(c.offset, c.length);
        const auto want = hash_range_cvs(c.offset, bytes, true, size);
        for (uint64_t step : {1ull, 1000ull, 4096ull, 65539ull, 262144ull}) {
            RangeCvHasher h(c.offset, c.length, true, size);
            // Stretches of `step` bytes ending on multiples of it in the file.
            for (uint64_t at = c.offset; at < c.offset + c.length;) {
                at = std::min(c.offset + c.length, (at / step + 1) * step);
                h.advance(bytes.data(), at);
            }
            const auto got = h.take();
            ASSERT_EQ(got.size(), want.size()) << c.offset << " step " << step;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].offset, want[i].offset);
                EXPECT_EQ(got[i].length, want[i].length);
                EXPECT_EQ(got[i].cv, want[i].cv) << c.offset << " step " << step << " piece " << i;
            }
        }
    }
}

TEST(TreeArithmetic, EdgePiecesMergeIntoTheRightEdge) {
    TreeFixture f(ts::random_bytes(7000, 1));
    TreeCache one = f.feed({{0, 7000}}, true);
    ASSERT_EQ(one.cache.size(), 2u);
    EXPECT_EQ(one.cache.at(4096).second, 2904u);
    TreeCache split = f.feed({{0, 4096}, {4096, 6144}, {6144, 7000}}, true);
    EXPECT_EQ(split.cache.size(), 2u);
    EXPECT_EQ(split.cache.at(4096).second, 2904u);
    Cv root;
    EXPECT_EQ(f.root_and_count(one, root), 0u);
    EXPECT_EQ(root, plain_hash(f.data));
}

// The root equals BLAKE3 of the file for every size and cut that matters,
// whatever order the buffers arrive in, with the size known or learnt at the
// end; and only chunks cut by buffer edges are read back.
TEST(TreeRoot, MatchesPlainHashForAnyCutAndOrder) {
    std::mt19937_64 rng(42);
    const std::vector<uint64_t> sizes = {
        0,    1,     1023,    1024,    1025,    2048,    3000,    7000,
        7168, 65536, 1048575, 1048576, 1048577, 2097152, 2500000, 3 * 1048576 + 17};
    for (uint64_t n : sizes) {
        TreeFixture f(ts::random_bytes(n, n));
        for (int round = 0; round < 6; ++round) {
            // Cut the file at random points (some on chunk edges, some not).
            std::vector<uint64_t> cuts{0, n};
            int k = round == 0 ? 0 : static_cast<int>(rng() % 12);
            for (int i = 0; i < k && n > 0; ++i) {
                uint64_t c = rng() % n;
                if (rng() % 2) c = c / 1024 * 1024;
                cuts.push_back(c);
            }
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            std::vector<std::pair<uint64_t, uint64_t>> bufs;
            for (size_t i = 0; i + 1 < cuts.size(); ++i) bufs.push_back({cuts[i], cuts[i + 1]});
            std::shuffle(bufs.begin(), bufs.end(), rng);
            // A buffer hashed twice replaces its earlier entries.
            if (!bufs.empty() && round % 2) bufs.push_back(bufs.front());
            for (bool known : {true, false}) {
                TreeCache tree = f.feed(bufs, known);
                Cv root;
                uint64_t read = f.root_and_count(tree, root);
                EXPECT_EQ(root, plain_hash(f.data)) << "size " << n << " round " << round;
                if (known && n > 1024 && round % 2 == 0) {
                    // At most one chunk per buffer edge, plus a whole power-of-two
                    // file that came as one buffer.
                    uint64_t bound = 2 * 1024 * (cuts.size());
                    if (bufs.size() == 1 && std::has_single_bit(n)) bound = n;
                    EXPECT_LE(read, bound) << "size " << n << " round " << round;
                }
            }
        }
    }
}

// Buffers cut anywhere (1,424-byte blocks never meet a chunk edge evenly)
// and hashed in any order: the chunks their edges cut are put together from
// both sides, so with the size known nothing is read back but a file the
// tree cannot split (one chunk, or a power of two that came whole).
TEST(TreeRoot, ChunksCutByBufferEdgesArePutTogetherWithoutReadBack) {
    std::mt19937_64 rng(7);
    for (uint64_t n : {1000ull, 1424ull, 5000ull, 65536ull, 1048576ull, 2500000ull}) {
        TreeFixture f(ts::random_bytes(n, n + 1));
        for (int round = 0; round < 4; ++round) {
            std::vector<uint64_t> cuts{0, n};
            if (round == 1) {
                for (uint64_t c = 1424 * 736; c < n; c += 1424 * 736) cuts.push_back(c);
            } else if (round > 1) {
                for (int i = 0; i < 10; ++i) cuts.push_back(rng() % n);
            }
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            std::vector<std::pair<uint64_t, uint64_t>> bufs;
            for (size_t i = 0; i + 1 < cuts.size(); ++i) bufs.push_back({cuts[i], cuts[i + 1]});
            std::shuffle(bufs.begin(), bufs.end(), rng);
            // A buffer that came twice (a block received twice) changes nothing.
            if (round == 3) bufs.push_back(bufs.back());
            for (bool known : {true, false}) {
                size_t waiting = 0;
                TreeCache tree = f.feed_shared(bufs, known, waiting);
                Cv root;
                const uint64_t read = f.root_and_count(tree, root);
                EXPECT_EQ(root, plain_hash(f.data)) << "size " << n << " round " << round;
                if (!known || round == 3) continue;
                const bool whole = n <= 1024 || (bufs.size() == 1 && std::has_single_bit(n));
                EXPECT_EQ(read, whole ? n : 0u) << "size " << n << " round " << round;
                EXPECT_EQ(waiting, 0u) << "size " << n << " round " << round;
            }
        }
    }
}

TEST(TreeRoot, ChunkAlignedBuffersNeedNoReadBack) {
    TreeFixture f(ts::random_bytes(2 * 1048576, 5));
    TreeCache tree = f.feed({{1048576, 2097152}, {0, 1048576}}, true);
    EXPECT_EQ(tree.cache.size(), 2u);
    Cv root;
    EXPECT_EQ(f.root_and_count(tree, root), 0u);
    EXPECT_EQ(root, plain_hash(f.data));
    // One buffer holding a whole power-of-two file is read back whole.
    TreeFixture g(ts::random_bytes(1048576, 6));
    TreeCache whole = g.feed({{0, 1048576}}, true);
    EXPECT_TRUE(whole.cache.empty());
    EXPECT_EQ(g.root_and_count(whole, root), 1048576u);
    EXPECT_EQ(root, plain_hash(g.data));
}

TEST(TreeRoot, ShortFileFailsAsReadBack) {
    TreeFixture f(ts::random_bytes(5000, 7));
    TreeCache tree(9000);
    auto r = tree_root(tree, f.file, 9000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot read the file back to check it: short read");
}

// Every block's hash a cache keeps as it forms is the block's chaining value
// at its place in the file, whatever order and cut the buffers come in, and
// also when pieces longer than a block are cut to it.
TEST(TreeBlocks, EachBlockKeepsItsOwnChainingValue) {
    constexpr uint64_t kBlock = 8192;
    for (uint64_t size : {uint64_t{4 * kBlock}, 4 * kBlock + 5000, 4 * kBlock + 100, kBlock + 1,
                          5 * kBlock - 1024}) {
        SCOPED_TRACE(size);
        const auto data = ts::random_bytes(size, size);
        std::vector<std::pair<uint64_t, uint64_t>> buffers;
        for (uint64_t a = 0; a < size; a += 3000) buffers.push_back({a, std::min(size, a + 3000)});
        std::shuffle(buffers.begin(), buffers.end(), std::mt19937(7));
        TreeHash shared(size);
        shared.tree.block = kBlock;
        for (auto [a, b] : buffers)
            add_buffer(shared, a, std::span(data).subspan(a, b - a), true, size);
        // Two long pieces, cut to blocks as they are split.
        TreeCache capped(size);
        capped.block = kBlock;
        const uint64_t half = size / 2 / 1024 * 1024;
        for (auto [a, b] : {std::pair{uint64_t{0}, half}, std::pair{half, size}}) {
            for (const Piece& p : split_aligned_subtrees(a, b, true, size, kBlock)) {
                EXPECT_LE(p.length, kBlock);
                Cv cv;
                vt_b3_subtree_cv(data.data() + p.offset, p.length, p.offset / 1024, cv.data());
                merge_cvs(capped, p.offset, cv, p.length);
            }
        }
        std::map<uint64_t, Cv> want;
        for (uint64_t a = 0; a < size; a += kBlock) {
            const uint64_t len = std::min(kBlock, size - a);
            vt_b3_subtree_cv(data.data() + a, len, a / 1024, want[a].data());
        }
        EXPECT_EQ(shared.tree.blocks, want);
        EXPECT_EQ(capped.blocks, want);
    }
    // A file of one block: its node is the root, and no block hash forms.
    const auto small = ts::random_bytes(kBlock, 3);
    TreeHash one(small.size());
    one.tree.block = kBlock;
    add_buffer(one, 0, std::span(small).first(5000), true, small.size());
    add_buffer(one, 5000, std::span(small).subspan(5000), true, small.size());
    EXPECT_TRUE(one.tree.blocks.empty());
}
