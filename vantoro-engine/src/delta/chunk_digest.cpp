/*
 * Computes SHA-256 ids for a list of chunks, on the calling thread or spread over several. The
 * pieces are cut into runs of neighbours with roughly equal bytes, and each run writes its ids
 * straight into its own part of one result vector, so the order matches the input and the workers
 * need no lock. A failure of the digest library ends the process instead of returning an error.
 */
#include "delta/chunk_digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vantoro/util/thread.hpp"

namespace vantoro::engine::delta {

namespace {

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

// Fetched once and kept for the life of the process, so later calls skip the lookup.
const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fatal("sha-256 is not available");
    return md;
}

// Hashes pieces into `out`, which has room for one id per piece.
void digest_into(std::span<const ChunkPiece> pieces, ChunkId* out) {
    if (pieces.empty()) return;
    const EVP_MD* md = sha256();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) fatal("sha-256 failed");
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (const ChunkPiece& piece : pieces) {
        unsigned int len = 0;
        // A piece is two spans hashed one after the other, as if its bytes lay together; the one
        // context is reset for every piece.
        if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), piece.first.data(), piece.first.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), piece.second.data(), piece.second.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
            fatal("sha-256 failed");
        std::memcpy(out->data(), digest, out->size());
        ++out;
    }
}

}  // namespace

std::vector<ChunkId> chunk_digest_list(std::span<const ChunkPiece> pieces) {
    std::vector<ChunkId> ids(pieces.size());
    digest_into(pieces, ids.data());
    return ids;
}

// With 3 threads and four pieces of 4 bytes, the share is 16 / 3 rounded up, 6, so the groups are
// pieces 0-1 and 2-3 and one extra thread is started.
std::vector<ChunkId> hash_chunk_pieces(std::span<const ChunkPiece> pieces, size_t threads) {
    if (threads <= 1 || pieces.size() <= 1) return chunk_digest_list(pieces);

    uint64_t total = 0;
    for (const ChunkPiece& p : pieces) total += p.size();
    // At least 1, so that pieces without any bytes do not each close a group; they end up together
    // in the last one.
    const uint64_t share = std::max<uint64_t>(1, (total + threads - 1) / threads);

    // Close a group as soon as its bytes reach the share; what is left at the
    // end forms the last group.
    struct Group {
        size_t begin;
        size_t end;
    };
    std::vector<Group> groups;
    size_t begin = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        bytes += pieces[i].size();
        if (bytes >= share) {
            groups.push_back({begin, i + 1});
            begin = i + 1;
            bytes = 0;
        }
    }
    if (begin < pieces.size()) groups.push_back({begin, pieces.size()});

    std::vector<ChunkId> ids(pieces.size());
    std::vector<JoinHandle<void>> workers;
    workers.reserve(groups.size());
    // The first group runs on this thread; the others each on their own.
    for (size_t g = 1; g < groups.size(); ++g) {
        const Group grp = groups[g];
        auto started = spawn_named("", [pieces, grp, out = ids.data()] {
            digest_into(pieces.subspan(grp.begin, grp.end - grp.begin), out + grp.begin);
        });
        if (started) {
            workers.push_back(std::move(*started));
        } else {
            // No thread to be had: hash this group here instead.
            digest_into(pieces.subspan(grp.begin, grp.end - grp.begin), ids.data() + grp.begin);
        }
    }
    digest_into(pieces.subspan(groups[0].begin, groups[0].end - groups[0].begin), ids.data());
    // The workers write through a raw pointer into `ids`, so all of them must be joined before it
    // is returned.
    for (auto& w : workers)
        if (!w.join("chunk hashing thread failed")) fatal("chunk hashing thread failed");
    return ids;
}

}  // namespace vantoro::engine::delta
