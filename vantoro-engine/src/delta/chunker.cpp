#include "vantoro/engine/delta/chunker.hpp"

#include <blake3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "delta/chunk_digest.hpp"
#include "delta/cut_scan.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine::delta {

namespace {

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

struct ReadBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// What the cut scan hands to the hashing thread for one read buffer.
struct ChunkBatch {
    std::vector<uint8_t> carry;  // the start of the first chunk, from earlier buffers
    std::vector<size_t> cuts;    // ends of the chunks that end in this buffer
    ReadBuffer buffer;
};

struct HashedBatches {
    std::vector<ChunkEntry> entries;
    std::unique_ptr<blake3_hasher> hasher;  // present when the file hash was asked for
};

using BufferMemory = std::unique_ptr<uint8_t[]>;

// Buffers the hashing thread is done with go back to the reader, so a pass
// touches a handful of buffers rather than fresh memory for every read.
constexpr size_t kSpareBuffers = 3;

// Reader thread: fills buffers until the end of the file or a read error. A
// failed send means the chunker stopped listening.
void read_buffers(std::unique_ptr<ChunkReader> file, size_t read_bytes,
                  Sender<Result<ReadBuffer>> tx, Receiver<BufferMemory> spares) {
    bool at_end = false;
    while (!at_end) {
        ReadBuffer buf;
        if (spares.try_recv(buf.data) != RecvStatus::Ok)
            buf.data = std::make_unique_for_overwrite<uint8_t[]>(read_bytes);
        while (buf.size < read_bytes) {
            Result<size_t> n = file->read({buf.data.get() + buf.size, read_bytes - buf.size});
            if (!n) {
                if (n.error().os_code() == EINTR) continue;
                file.reset();
                tx.send(std::unexpected(std::move(n).error()));
                return;
            }
            if (*n == 0) {
                at_end = true;
                break;
            }
            buf.size += *n;
        }
        if (at_end) file.reset();  // a handed-over file is closed as soon as reading ends
        if (buf.size == 0) return;
        if (!tx.send(std::move(buf))) return;
    }
}

// Hashing thread: names the chunks of each batch in order and, when asked,
// feeds every buffer to the file's BLAKE3 on a thread of its own meanwhile.
HashedBatches hash_batches(Receiver<ChunkBatch> rx, Sender<BufferMemory> spares, size_t threads,
                           bool whole_file_hash) {
    HashedBatches out;
    if (whole_file_hash) {
        out.hasher = std::make_unique<blake3_hasher>();
        blake3_hasher_init(out.hasher.get());
    }
    std::vector<ChunkPiece> pieces;
    while (std::optional<ChunkBatch> batch = rx.recv()) {
        const std::span<const uint8_t> buf = batch->buffer.bytes();
        pieces.clear();
        size_t prev = 0;
        for (size_t cut : batch->cuts) {
            ChunkPiece piece;
            if (prev == 0) piece.first = batch->carry;
            piece.second = buf.subspan(prev, cut - prev);
            pieces.push_back(piece);
            prev = cut;
        }

        JoinHandle<void> file_hash;
        if (out.hasher) {
            auto started = spawn_named("", [h = out.hasher.get(), buf] {
                blake3_hasher_update(h, buf.data(), buf.size());
            });
            if (started)
                file_hash = std::move(*started);
            else
                blake3_hasher_update(out.hasher.get(), buf.data(), buf.size());
        }
        std::vector<ChunkId> ids = hash_chunk_pieces(pieces, threads);
        for (size_t i = 0; i < pieces.size(); ++i)
            out.entries.push_back({ids[i], static_cast<uint32_t>(pieces[i].size())});
        // The file hash must see every buffer once and in order.
        if (file_hash.joinable() && !file_hash.join("file hashing thread failed"))
            fatal("file hashing thread failed");
        (void)spares.try_send(std::move(batch->buffer.data));
    }
    return out;
}

size_t thread_count(const ChunkerOptions& options) {
    const size_t n = options.threads ? options.threads : cpu_count();
    return std::clamp<size_t>(n, 1, kMaxChunkThreads);
}

}  // namespace

Result<ChunkOutcome> chunk_and_hash(std::unique_ptr<ChunkReader> file, uint32_t target,
                                    bool whole_file_hash, uint64_t total,
                                    const StepReport& progress, const ChunkerOptions& options) {
    VT_TRY(check_chunk_target(target));
    const size_t threads = thread_count(options);
    const size_t read_bytes = std::max<size_t>(1, options.read_bytes);

    auto [read_tx, read_rx] = bounded_channel<Result<ReadBuffer>>(1);
    auto [batch_tx, batch_rx] = bounded_channel<ChunkBatch>(1);
    auto [spare_tx, spare_rx] = bounded_channel<BufferMemory>(kSpareBuffers);

    // Thread bodies must be copyable; the file travels in a shared box.
    auto file_box = std::make_shared<std::unique_ptr<ChunkReader>>(std::move(file));
    auto reader = spawn_named("", [file_box, read_bytes, tx = std::move(read_tx),
                                   spares = std::move(spare_rx)]() mutable {
        read_buffers(std::move(*file_box), read_bytes, std::move(tx), std::move(spares));
    });
    if (!reader) return fail_os("could not start a chunking thread", reader.error().os_code());
    auto hasher = spawn_named("", [rx = std::move(batch_rx), spares = std::move(spare_tx), threads,
                                   whole_file_hash]() mutable {
        return hash_batches(std::move(rx), std::move(spares), threads, whole_file_hash);
    });
    if (!hasher) {
        read_rx.reset();
        (void)reader->join("chunk reader thread failed");
        return fail_os("could not start a chunking thread", hasher.error().os_code());
    }

    std::optional<Error> failure;
    CutScanner scanner(target);
    std::vector<uint8_t> carry;
    std::vector<size_t> cuts;
    uint64_t read_total = 0;
    while (std::optional<Result<ReadBuffer>> item = read_rx.recv()) {
        if (!*item) {
            failure = std::move(*item).error();
            break;
        }
        ChunkBatch batch;
        batch.buffer = std::move(**item);
        const std::span<const uint8_t> buf = batch.buffer.bytes();
        read_total += buf.size();
        cuts.clear();
        scanner.scan(buf, cuts, threads);
        if (!cuts.empty()) {
            batch.carry = std::move(carry);
            carry.assign(buf.begin() + static_cast<ptrdiff_t>(cuts.back()), buf.end());
            batch.cuts = cuts;
        } else {
            carry.insert(carry.end(), buf.begin(), buf.end());
        }
        if (!batch_tx.send(std::move(batch))) break;  // only an abnormal end of the hashing thread
        if (progress && !progress(StepKind::Compare, read_total, total)) {
            failure = Error("stopped");
            break;
        }
    }

    // Both channels close: the reader ends at its next send, the hashing
    // thread after the batch it holds.
    read_rx.reset();
    batch_tx.reset();
    auto read_end = reader->join("chunk reader thread failed");
    auto hashed = hasher->join("chunk hashing thread failed");
    if (!hashed) fatal("chunk hashing thread failed");
    if (failure) return std::unexpected(std::move(*failure));
    if (!read_end) return std::unexpected(std::move(read_end).error());

    ChunkOutcome outcome;
    outcome.list.entries = std::move(hashed->entries);
    if (!carry.empty()) {
        const ChunkPiece last{carry, {}};
        outcome.list.entries.push_back(
            {chunk_digest_list({&last, 1}).front(), static_cast<uint32_t>(carry.size())});
    }
    outcome.list.size = read_total;
    outcome.list.target = target;
    if (hashed->hasher) {
        Blake3Hash h;
        blake3_hasher_finalize(hashed->hasher.get(), h.data(), h.size());
        outcome.file_hash = h;
    }
    return outcome;
}

}  // namespace vantoro::engine::delta
