#include "vantoro/engine/data/file_source.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <variant>

#include "blake3.h"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChannel = 8;
constexpr size_t kChunkChannel = 32;
constexpr int kReaders = 4;

using Digest = std::array<uint8_t, 32>;

// What a reader hands the merge thread. A skipped chunk is covered, with an
// empty buffer and length 0.
struct ChunkRead {
    uint64_t index = 0;
    bool covered = false;
    Result<BlockBuffer> payload{BlockBuffer()};
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct ReaderShared {
    std::shared_ptr<BlockPool> pool;
    std::shared_ptr<std::atomic<uint64_t>> next_index;
    std::shared_ptr<FileSource::SkipList> skip;
    std::shared_ptr<const platform::File> file;
    std::shared_ptr<SourceProgress> gate;
    uint64_t chunk_count = 0;
    uint64_t chunk_bytes = 0;
    uint64_t size = 0;
    bool read_covered = false;
};

bool is_covered(FileSource::SkipList& skip, uint64_t offset, uint64_t length) {
    std::lock_guard lk(skip.mu);
    if (!skip.ranges) return false;
    const RangeList& list = *skip.ranges;
    auto it = std::partition_point(list.begin(), list.end(),
                                   [&](const ByteRange& r) { return r.end <= offset; });
    return it != list.end() && it->start <= offset && offset + length <= it->end;
}

void reader_thread(ReaderShared s, Sender<ChunkRead> out) {
    for (;;) {
        auto buf = take_block_buffer(*s.pool);
        if (!buf) return;
        const uint64_t index = s.next_index->fetch_add(1);
        if (index >= s.chunk_count) {
            release_block_buffer(*s.pool, std::move(*buf));
            return;
        }
        const uint64_t offset = index * s.chunk_bytes;
        const uint64_t length = std::min(s.chunk_bytes, s.size - offset);
        if (s.gate) {
            auto waited = wait_source_progress(*s.gate, offset + length);
            if (!waited) {
                out.send(ChunkRead{index, false, std::unexpected(std::move(waited).error()), offset,
                                   length});
                return;
            }
        }
        const bool covered = is_covered(*s.skip, offset, length);
        if (covered && !s.read_covered) {
            release_block_buffer(*s.pool, std::move(*buf));
            if (!out.send(ChunkRead{index, true, BlockBuffer(), offset, 0})) return;
            continue;
        }
        auto read = s.file->read_exact_at(offset, std::span(buf->data(), length));
        if (!read) {
            Error e("read failed at byte " + std::to_string(offset) + ": " +
                    read.error().to_string());
            // The failed buffer is freed here; its share stays counted until
            // the pool goes.
            *buf = BlockBuffer();
            if (!out.send(ChunkRead{index, covered, std::unexpected(std::move(e)), offset, length}))
                return;
            continue;
        }
        if (!out.send(ChunkRead{index, covered, std::move(*buf), offset, length})) return;
    }
}

std::optional<Digest> merge_thread(Receiver<ChunkRead> in, Sender<Result<Chunk>> out,
                                   Sender<BlockBuffer> recycle,
                                   std::shared_ptr<std::atomic<bool>> hash_dropped, bool hash) {
    std::optional<blake3_hasher> hasher;
    if (hash) {
        hasher.emplace();
        blake3_hasher_init(&*hasher);
    }
    uint64_t next = 0;
    std::map<uint64_t, ChunkRead> parked;
    for (;;) {
        auto entry = in.recv();
        if (!entry) break;
        const uint64_t index = entry->index;
        parked.insert_or_assign(index, std::move(*entry));
        for (auto it = parked.find(next); it != parked.end(); it = parked.find(next)) {
            ChunkRead cr = std::move(it->second);
            parked.erase(it);
            if (!cr.payload) {
                out.send(std::unexpected(std::move(cr.payload).error()));
                return std::nullopt;
            }
            ++next;
            if (cr.covered && cr.payload->empty()) {
                if (hasher) {
                    hasher.reset();
                    hash_dropped->store(true);
                }
            } else if (cr.covered) {
                if (hasher) blake3_hasher_update(&*hasher, cr.payload->data(), cr.length);
                recycle_block_buffer(recycle, std::move(*cr.payload));
            } else {
                if (hasher) blake3_hasher_update(&*hasher, cr.payload->data(), cr.length);
                if (!out.send(Chunk{std::move(*cr.payload), cr.offset, cr.length}))
                    return std::nullopt;
            }
        }
    }
    if (!hasher) return std::nullopt;
    Digest d;
    blake3_hasher_finalize(&*hasher, d.data(), d.size());
    return d;
}

std::string outside_chunk(uint64_t offset) {
    return "byte " + std::to_string(offset) +
           " is outside the chunk in hand (file changed during the copy?)";
}

class FileLaneReader final : public PositionedReader {
  public:
    FileLaneReader(Sender<BlockBuffer> recycle, Receiver<Result<Chunk>> chunks,
                   std::shared_ptr<const platform::File> file, uint64_t block)
        : recycle_(std::move(recycle)),
          chunks_(std::move(chunks)),
          file_(std::move(file)),
          block_(block) {}
    ~FileLaneReader() override { give_back(); }

    Result<NextChunk> next_chunk() override {
        if (exhausted_) return NextChunk::exhausted();
        give_back();
        Result<Chunk> entry{Chunk{}};
        switch (chunks_.try_recv(entry)) {
            case RecvStatus::Empty:
            case RecvStatus::Timeout:
                return NextChunk::none_ready();
            case RecvStatus::Disconnected:
                exhausted_ = true;
                return NextChunk::exhausted();
            case RecvStatus::Ok:
                break;
        }
        if (!entry) return std::unexpected(std::move(entry).error());
        in_hand_ = std::move(*entry);
        NextChunk n;
        n.kind = NextChunk::Kind::Chunk;
        n.chunk.first_block = in_hand_->offset / block_;
        n.chunk.block_count = (in_hand_->length + block_ - 1) / block_;
        return n;
    }

    Result<void> read_chunk_at(uint64_t offset, std::span<uint8_t> out) override {
        if (!in_hand_) return fail("no chunk in hand for byte " + std::to_string(offset));
        const Chunk& c = *in_hand_;
        if (offset < c.offset || offset + out.size() > c.offset + c.length)
            return fail(outside_chunk(offset));
        std::memcpy(out.data(), c.buffer.data() + (offset - c.offset), out.size());
        return {};
    }

    Result<void> read_file_at(uint64_t offset, std::span<uint8_t> out) override {
        if (out.empty()) return {};
        auto r = file_->read_exact_at(offset, out);
        if (!r)
            return fail(
                std::move(r).error().context("read failed at byte " + std::to_string(offset)));
        return {};
    }

  private:
    void give_back() {
        if (in_hand_) recycle_block_buffer(recycle_, std::move(in_hand_->buffer));
        in_hand_.reset();
    }

    Sender<BlockBuffer> recycle_;
    Receiver<Result<Chunk>> chunks_;
    std::shared_ptr<const platform::File> file_;
    uint64_t block_;
    std::optional<Chunk> in_hand_;
    bool exhausted_ = false;
};

}  // namespace

void SourceProgress::advance_to(uint64_t p) {
    {
        std::lock_guard lk(position_mu);
        position = std::max(position, p);
    }
    advanced.notify_all();
}

Result<void> wait_source_progress(SourceProgress& gate, uint64_t target) {
    std::unique_lock lk(gate.position_mu);
    for (;;) {
        if (target <= gate.position) return {};
        {
            std::lock_guard fl(gate.failure_mu);
            if (gate.failure) return fail(*gate.failure);
        }
        if (gate.stop.load()) return fail("the copy being sent was stopped");
        gate.advanced.wait_for(lk, std::chrono::milliseconds(200));
    }
}

Result<std::unique_ptr<FileSource>> FileSource::open(const fs::path& path, bool hash,
                                                     std::optional<CachedHash> cached) {
    auto file = VT_TRY(platform::open_for_reading(path));
    auto st = VT_TRY(file.stat());
    std::optional<int64_t> mtime;
    if (st.st_mtim.tv_sec >= 0) mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    return std::make_unique<FileSource>(path, std::make_shared<platform::File>(std::move(file)),
                                        static_cast<uint64_t>(st.st_size), mtime, stamp_of(st),
                                        420u, hash, cached);
}

FileSource::FileSource(fs::path path, std::shared_ptr<const platform::File> file, uint64_t size,
                       std::optional<int64_t> mtime, std::optional<Stamp> stamp,
                       std::optional<uint32_t> mode, bool hash,
                       const std::optional<CachedHash>& cached)
    : path_(std::move(path)),
      file_(std::move(file)),
      size_(size),
      mtime_(mtime),
      mode_(mode),
      hash_(hash) {
    if (cached && stamp && stamp->size == size && cached->stamp == *stamp)
        known_blake3_ = cached->blake3;
}

FileSource::~FileSource() {
    if (pool_) close_block_pool(*pool_);
    // The merge thread is not waited for: its readers find the pool closed,
    // its sends find no receiver, and the threads end by themselves.
}

std::string FileSource::name() const {
    auto last = last_normal_component(path_);
    return last ? lossy_text(*last) : "file";
}

Result<void> FileSource::start(uint64_t block) {
    block_ = block;
    const uint64_t chunk_bytes = CHUNK_BLOCKS * block;
    const uint64_t chunk_count = (size_ + chunk_bytes - 1) / chunk_bytes;
    auto [chunk_tx, chunk_rx] = bounded_channel<Result<Chunk>>(kChunkChannel);
    auto [pool, recycle] = new_block_pool(chunk_bytes);
    auto [read_tx, read_rx] = bounded_channel<ChunkRead>(kReadChannel);
    ReaderShared shared;
    shared.pool = pool;
    shared.next_index = std::make_shared<std::atomic<uint64_t>>(0);
    shared.skip = skip_;
    shared.file = file_;
    shared.chunk_count = chunk_count;
    shared.chunk_bytes = chunk_bytes;
    shared.size = size_;
    shared.read_covered = hash_ && !known_blake3_;
    for (int i = 0; i < kReaders; ++i) {
        auto h = spawn_named("vantoro-read", [shared, tx = read_tx]() mutable {
            reader_thread(std::move(shared), std::move(tx));
        });
        if (!h) {
            close_block_pool(*pool);
            return std::unexpected(std::move(h).error());
        }
        // Readers are never joined: they end when the chunks are used up,
        // the pool is closed or the merge thread is gone.
    }
    read_tx.reset();
    auto merge = spawn_named("vantoro-merge", [rx = std::move(read_rx), tx = std::move(chunk_tx),
                                               rc = recycle, dropped = hash_dropped_,
                                               hash = hash_]() mutable {
        return merge_thread(std::move(rx), std::move(tx), std::move(rc), std::move(dropped), hash);
    });
    if (!merge) {
        close_block_pool(*pool);
        return std::unexpected(std::move(merge).error());
    }
    chunks_ = std::move(chunk_rx);
    recycle_ = std::move(recycle);
    pool_ = std::move(pool);
    merge_ = std::move(*merge);
    return {};
}

void FileSource::skip_ranges(const RangeList& ranges) {
    if (ranges.empty()) return;
    RangeList copy = ranges;
    std::lock_guard lk(skip_->mu);
    skip_->ranges = std::move(copy);
}

Result<bool> FileSource::read_at(uint64_t offset, std::span<uint8_t> out) {
    const uint64_t end = offset + out.size();
    auto holds = [&](const Chunk& c) { return c.offset <= offset && end <= c.offset + c.length; };
    auto copy = [&](const Chunk& c) {
        std::memcpy(out.data(), c.buffer.data() + (offset - c.offset), out.size());
    };
    if (!chunks_) {
        if (in_hand_ && holds(*in_hand_)) {
            copy(*in_hand_);
            return true;
        }
        return fail("file source not started");
    }
    for (;;) {
        if (in_hand_ && holds(*in_hand_)) {
            copy(*in_hand_);
            return true;
        }
        Result<Chunk> entry{Chunk{}};
        switch (chunks_.try_recv(entry)) {
            case RecvStatus::Empty:
            case RecvStatus::Timeout:
                return false;
            case RecvStatus::Disconnected:
                return fail("file ended early (was it changed during the copy?)");
            case RecvStatus::Ok:
                break;
        }
        if (!entry) return std::unexpected(std::move(entry).error());
        if (in_hand_ && recycle_) recycle_block_buffer(recycle_, std::move(in_hand_->buffer));
        in_hand_ = std::move(*entry);
    }
}

Result<std::unique_ptr<PositionedReader>> FileSource::lane_reader() {
    if (!chunks_ || !recycle_) return fail("file source not started");
    return std::make_unique<FileLaneReader>(recycle_, chunks_, file_, block_);
}

Result<std::optional<std::string>> FileSource::finish() {
    // The sender may finish before every chunk was taken (the receiver
    // already held the rest). The merge thread must still hash to the end of
    // the file, and must not wait on a lane reader that will never take
    // another chunk: take what is left here, handing the buffers back so the
    // readers can go on, until the merge thread has sent its last chunk.
    std::optional<Error> read_error;
    if (chunks_ && merge_) {
        while (auto entry = chunks_.recv()) {
            if (!*entry) {
                if (!read_error) read_error = std::move(*entry).error();
                continue;
            }
            if (recycle_) recycle_block_buffer(recycle_, std::move((*entry)->buffer));
        }
    }
    chunks_.reset();
    recycle_.reset();
    if (pool_) close_block_pool(*pool_);
    if (!merge_) return std::optional<std::string>();
    auto handle = std::move(*merge_);
    merge_.reset();
    auto digest = handle.join("reader thread failed");
    if (!digest) return std::unexpected(std::move(digest).error());
    if (read_error) return std::unexpected(std::move(*read_error));
    if (*digest) return std::optional<std::string>(hex_encode(**digest));
    if (hash_dropped_->load() && known_blake3_) return known_blake3_;
    return std::optional<std::string>();
}

}  // namespace vantoro::engine
