/*
 * Computes the BLAKE3 hash of a file as hex text, either in one sequential pass with progress
 * reports or on several threads. The threaded form cuts the hash tree into subtrees, lets the
 * workers hash them in whatever order they come free, and then joins the values in file order to
 * get the same digest as the sequential form. Cutting and joining must follow the same recursion,
 * because the position in the list is the sole link between a subtree and its value. A failure in
 * either form gives nullopt.
 */
#include "vantoro/receive/blake3_file.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <system_error>
#include <thread>
#include <vector>

#include "blake3.h"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

namespace vantoro::receive {

namespace {

// 16 MiB. Smaller files get a buffer of their own size.
constexpr uint64_t kHashBuffer = 16ull << 20;

using engine::treehash::Cv;
using engine::treehash::left_subtree_len;

struct Subtree {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The subtrees of at most `leaf` bytes that make up the node at `offset`,
// left to right.
void cut_subtrees(uint64_t offset, uint64_t length, uint64_t leaf, std::vector<Subtree>& out) {
    // With a leaf of 4 MiB, a 10 MiB node splits into 8 and 2, and the 8 into 4 and 4, so the
    // pieces start at 0, 4 and 8 MiB.
    if (length <= leaf) {
        out.push_back({offset, length});
        return;
    }
    const uint64_t left = left_subtree_len(length);
    cut_subtrees(offset, left, leaf, out);
    cut_subtrees(offset + left, length - left, leaf, out);
}

// The node's chaining value from its subtrees' values, taken in order.
Cv join_subtrees(uint64_t length, uint64_t leaf, const std::vector<Cv>& cvs, size_t& next) {
    // The same test as in cut_subtrees, so each value is taken at the node where its subtree was
    // pushed.
    if (length <= leaf) return cvs[next++];
    const uint64_t left = left_subtree_len(length);
    // Left before right matters, since both calls advance next. As two arguments of one call their
    // order would be unspecified.
    const Cv l = join_subtrees(left, leaf, cvs, next);
    const Cv r = join_subtrees(length - left, leaf, cvs, next);
    Cv out;
    vt_b3_parent_cv(l.data(), r.data(), out.data());
    return out;
}

}  // namespace

std::optional<std::string> blake3_file_hex(const std::filesystem::path& path,
                                           const HashProgress& progress) {
    auto file = engine::platform::open_for_reading(path);
    if (!file) return std::nullopt;
    auto st = file->stat();
    if (!st) return std::nullopt;
    uint64_t total = static_cast<uint64_t>(st->st_size);
    // At least one byte, because an empty buffer would end the loop without trying a read. A file
    // whose reported size is 0 is therefore still read to its real end.
    std::vector<uint8_t> buffer(std::max<uint64_t>(1, std::min(total, kHashBuffer)));

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint64_t done = 0;
    for (;;) {
        // Fill the buffer completely unless the file ends first.
        size_t filled = 0;
        while (filled < buffer.size()) {
            auto n = file->read_at(done + filled, std::span(buffer).subspan(filled));
            if (!n) return std::nullopt;
            if (*n == 0) break;
            filled += *n;
        }
        if (filled == 0) break;
        blake3_hasher_update(&hasher, buffer.data(), filled);
        done += filled;
        // Returning false from the callback cancels the hash. An empty file finishes without a
        // call to it.
        if (progress && !progress(done, total)) return std::nullopt;
    }
    std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return hex_encode(digest);
}

// hardware_concurrency may return 0 when the count is unknown, which the lower bound turns into
// one thread.
size_t hash_threads() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

std::optional<std::string> blake3_file_hex_on_threads(const std::filesystem::path& path,
                                                      size_t threads, uint64_t leaf) {
    // Subtrees start on whole chunks: a leaf is a power of two of them.
    leaf = std::bit_floor(std::max(leaf, engine::treehash::kChunkLen));
    auto file = engine::platform::open_for_reading(path);
    if (!file) return std::nullopt;
    auto st = file->stat();
    if (!st) return std::nullopt;
    const uint64_t n = static_cast<uint64_t>(st->st_size);
    // A file within one leaf has nothing to share out. Past this point n exceeds a whole chunk, so
    // the root has two halves.
    if (threads <= 1 || n <= leaf) return blake3_file_hex(path);

    // The root is the parent of the two halves BLAKE3 splits the file into.
    const uint64_t half = left_subtree_len(n);
    std::vector<Subtree> subtrees;
    cut_subtrees(0, half, leaf, subtrees);
    cut_subtrees(half, n - half, leaf, subtrees);
    // Sized before the workers start, so each one writes to its own slot without a lock or a
    // reallocation.
    std::vector<Cv> cvs(subtrees.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        std::vector<uint8_t> buffer;
        // The atomic counter hands out each index once. After a failure the other workers stop
        // before taking another subtree.
        for (size_t i; !failed && (i = next++) < subtrees.size();) {
            auto cv = engine::treehash::hash_file_range(*file, subtrees[i].offset,
                                                        subtrees[i].length, buffer);
            if (!cv) {
                failed = true;
                return;
            }
            cvs[i] = *cv;
        }
    };
    std::vector<std::thread> helpers;
    const size_t count = std::min(threads, subtrees.size());
    for (size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads there are do the rest
        }
    }
    // The calling thread works as well, so the hash completes even if no helper could be started.
    work();
    // The joins must come before cvs is read and before the locals that the helpers borrow go
    // away.
    for (auto& t : helpers) t.join();
    if (failed) return std::nullopt;

    size_t taken = 0;
    const Cv l = join_subtrees(half, leaf, cvs, taken);
    const Cv r = join_subtrees(n - half, leaf, cvs, taken);
    Cv root;
    // BLAKE3 marks the root node with a flag of its own, so joining the halves as an ordinary
    // parent would give a different digest.
    vt_b3_parent_root(l.data(), r.data(), root.data());
    return hex_encode(root);
}

}  // namespace vantoro::receive
