#include "vantoro/engine/data/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "vantoro/engine/data/page_halves.hpp"
#include "vantoro/engine/treehash/treehash.hpp"

namespace vantoro::engine {

namespace {

constexpr size_t kReadChannel = 8;
constexpr size_t kChunkChannel = 32;
constexpr int kReaders = 4;

// What a reader hands the merge thread. A skipped chunk is covered, with an
// empty buffer and length 0.
struct ChunkRead {
    uint64_t index = 0;
    bool covered = false;
    Result<BlockBuffer> payload{BlockBuffer()};
    uint64_t offset = 0;
    uint64_t length = 0;
    // With hashing on: the chaining values of the whole BLAKE3 subtrees
    // between the first and the last 1 KiB boundary inside the chunk.
    std::vector<treehash::PieceCv> cvs;
};

uint64_t align_up(uint64_t n) {
    return (n + treehash::kChunkLen - 1) / treehash::kChunkLen * treehash::kChunkLen;
}

uint64_t align_down(uint64_t n) {
    return n / treehash::kChunkLen * treehash::kChunkLen;
}

// A chunk is read in stretches that end on multiples of this in the file, so
// that each is hashed while it is still in the processor's cache.
constexpr uint64_t kReadStretch = uint64_t{256} * 1024;

// Reads a chunk into `data`; with `hash`, also the chaining values of the
// BLAKE3 subtrees strictly inside it, so the hash of the item is spread over
// every reader.
Result<std::vector<treehash::PieceCv>> read_chunk(ChunkReader& reader, uint8_t* data,
                                                  uint64_t offset, uint64_t length, bool hash,
                                                  uint64_t size) {
    if (!hash) {
        VT_TRY(reader.read_exact_at(offset, std::span(data, length)));
        return std::vector<treehash::PieceCv>();
    }
    const uint64_t end = offset + length;
    const uint64_t a = align_up(offset);
    const uint64_t b = std::max(align_down(end), a);
    treehash::RangeCvHasher cvs(a, b - a, true, size);
    for (uint64_t at = offset; at < end;) {
        const uint64_t stop = std::min(end, (at / kReadStretch + 1) * kReadStretch);
        VT_TRY(reader.read_exact_at(at, std::span(data + (at - offset), stop - at)));
        at = stop;
        if (at > a) cvs.advance(data + (a - offset), std::min(at, b));
    }
    return cvs.take();
}

// The item's BLAKE3 built from the chunks in order: the readers' subtrees
// go into the tree as they are; the 1 KiB pieces that chunk edges cut are
// put together here from the bytes on either side.
class OrderedTreeHash {
  public:
    OrderedTreeHash(uint64_t size, ChunkReaderFactory readers)
        : size_(size), readers_(std::move(readers)), tree_(size) {}

    void add(const ChunkRead& cr, const uint8_t* data) {
        const uint64_t end = cr.offset + cr.length;
        const uint64_t a = std::min(align_up(cr.offset), end);
        carry(data, a - cr.offset);
        if (cr.cvs.empty() && align_down(end) <= a) {
            // The chunk ends before the next boundary after its start.
            carry(data + (a - cr.offset), end - a);
            return;
        }
        for (const auto& pc : cr.cvs) treehash::merge_cvs(tree_, pc.offset, pc.cv, pc.length);
        const uint64_t b = std::max(align_down(end), a);
        pending_offset_ = b;
        carry(data + (b - cr.offset), end - b);
    }

    Result<Digest> finish() {
        // The short last piece; a file of one piece is hashed whole by the root.
        if (!pending_.empty() && pending_offset_ > 0) hash_pending();
        // Whatever the tree still lacks is read back.
        std::unique_ptr<ChunkReader> reader;
        treehash::ReadExact read = [&](uint64_t offset, std::span<uint8_t> out) {
            if (!reader) reader = readers_();
            return reader->read_exact_at(offset, out);
        };
        return treehash::tree_root(tree_, read, size_);
    }

  private:
    // Appends bytes that follow the pending piece; a full piece is hashed.
    void carry(const uint8_t* data, uint64_t n) {
        while (n > 0) {
            const uint64_t take = std::min<uint64_t>(n, treehash::kChunkLen - pending_.size());
            pending_.insert(pending_.end(), data, data + take);
            data += take;
            n -= take;
            if (pending_.size() == treehash::kChunkLen) hash_pending();
        }
    }

    void hash_pending() {
        for (const auto& pc : treehash::hash_range_cvs(pending_offset_, pending_, true, size_))
            treehash::merge_cvs(tree_, pc.offset, pc.cv, pc.length);
        pending_offset_ += pending_.size();
        pending_.clear();
    }

    uint64_t size_;
    ChunkReaderFactory readers_;
    treehash::TreeCache tree_;
    uint64_t pending_offset_ = 0;
    std::vector<uint8_t> pending_;
};

struct ReaderShared {
    const ReadAheadNames* names = nullptr;
    std::shared_ptr<BlockPool> pool;
    std::shared_ptr<std::atomic<uint64_t>> next_index;
    std::shared_ptr<ReadAhead::SkipList> skip;
    ChunkReaderFactory readers;
    uint64_t chunk_count = 0;
    uint64_t chunk_bytes = 0;
    uint64_t size = 0;
    bool read_covered = false;
    bool hash = false;
};

bool is_covered(ReadAhead::SkipList& skip, uint64_t offset, uint64_t length) {
    std::lock_guard lk(skip.mu);
    if (!skip.ranges) return false;
    const RangeList& list = *skip.ranges;
    auto it = std::partition_point(list.begin(), list.end(),
                                   [&](const ByteRange& r) { return r.end <= offset; });
    return it != list.end() && it->start <= offset && offset + length <= it->end;
}

void reader_thread(const ReaderShared& s, Sender<ChunkRead> out) {
    std::unique_ptr<ChunkReader> reader = s.readers();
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
        const bool covered = is_covered(*s.skip, offset, length);
        if (covered && !s.read_covered) {
            release_block_buffer(*s.pool, std::move(*buf));
            if (!out.send(ChunkRead{index, true, BlockBuffer(), offset, 0, {}})) return;
            continue;
        }
        buf->prefault(length);
        auto read = read_chunk(*reader, buf->data(), offset, length, s.hash, s.size);
        if (!read) {
            Error e =
                std::move(read).error().context(s.names->read_failed_at + std::to_string(offset));
            // The failed buffer is freed here; its share stays counted until
            // the pool goes.
            *buf = BlockBuffer();
            if (!out.send(
                    ChunkRead{index, covered, std::unexpected(std::move(e)), offset, length, {}}))
                return;
            continue;
        }
        ChunkRead cr{index, covered, std::move(*buf), offset, length, std::move(*read)};
        if (!out.send(std::move(cr))) return;
    }
}

std::optional<Digest> merge_thread(Receiver<ChunkRead> in, Sender<Result<Chunk>> out,
                                   Sender<BlockBuffer> recycle,
                                   std::shared_ptr<std::atomic<bool>> hash_dropped, bool hash,
                                   uint64_t chunk_count, uint64_t size,
                                   ChunkReaderFactory readers) {
    std::optional<OrderedTreeHash> hasher;
    if (hash) hasher.emplace(size, std::move(readers));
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
                if (hasher) hasher->add(cr, cr.payload->data());
                recycle_block_buffer(recycle, std::move(*cr.payload));
            } else {
                if (hasher) hasher->add(cr, cr.payload->data());
                if (!out.send(Chunk{std::move(*cr.payload), cr.offset, cr.length}))
                    return std::nullopt;
            }
        }
    }
    // Readers that ended early (a closed pool) leave chunks unmerged: a hash
    // of a prefix would pass for the item's.
    if (!hasher || next != chunk_count) return std::nullopt;
    auto d = hasher->finish();
    if (!d) return std::nullopt;
    return *d;
}

class ReadAheadLaneReader final : public PositionedReader {
  public:
    ReadAheadLaneReader(const ReadAheadNames& names, Sender<BlockBuffer> recycle,
                        Receiver<Result<Chunk>> chunks, std::unique_ptr<ChunkReader> reader,
                        uint64_t block)
        : names_(names),
          recycle_(std::move(recycle)),
          chunks_(std::move(chunks)),
          reader_(std::move(reader)),
          block_(block) {}
    ~ReadAheadLaneReader() override { give_back(); }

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
            return fail("byte " + std::to_string(offset) + " is outside the chunk in hand" +
                        names_.outside_note);
        std::memcpy(out.data(), c.buffer.data() + (offset - c.offset), out.size());
        return {};
    }

    std::optional<std::span<const uint8_t>> chunk_bytes_at(uint64_t offset, size_t len) override {
        if (!in_hand_) return std::nullopt;
        const Chunk& c = *in_hand_;
        if (offset < c.offset || offset - c.offset > c.length ||
            len > c.length - (offset - c.offset))
            return std::nullopt;
        return std::span<const uint8_t>(c.buffer.data() + (offset - c.offset), len);
    }

    Result<void> read_file_at(uint64_t offset, std::span<uint8_t> out) override {
        if (out.empty()) return {};
        auto r = reader_->read_exact_at(offset, out);
        if (!r)
            return fail(
                std::move(r).error().context(names_.read_failed_at + std::to_string(offset)));
        return {};
    }

  private:
    void give_back() {
        if (in_hand_) recycle_block_buffer(recycle_, std::move(in_hand_->buffer));
        in_hand_.reset();
    }

    const ReadAheadNames& names_;
    Sender<BlockBuffer> recycle_;
    Receiver<Result<Chunk>> chunks_;
    std::unique_ptr<ChunkReader> reader_;
    uint64_t block_;
    std::optional<Chunk> in_hand_;
    bool exhausted_ = false;
};

}  // namespace

ReadAhead::ReadAhead(const ReadAheadNames& names, uint64_t size, ChunkReaderFactory readers,
                     bool hash)
    : names_(names), size_(size), readers_(std::move(readers)), hash_(hash) {}

ReadAhead::~ReadAhead() {
    if (pool_) close_block_pool(*pool_);
    // The merge thread is not waited for: its readers find the pool closed,
    // its sends find no receiver, and the threads end by themselves.
}

Result<void> ReadAhead::start(uint64_t block, bool read_covered) {
    block_ = block;
    const uint64_t chunk_bytes = CHUNK_BLOCKS * block;
    const uint64_t chunk_count = (size_ + chunk_bytes - 1) / chunk_bytes;
    auto [chunk_tx, chunk_rx] = bounded_channel<Result<Chunk>>(kChunkChannel);
    auto [pool, recycle] = new_block_pool(chunk_bytes, large_pages_for_item(size_));
    auto [read_tx, read_rx] = bounded_channel<ChunkRead>(kReadChannel);
    ReaderShared shared;
    shared.names = &names_;
    shared.pool = pool;
    shared.next_index = std::make_shared<std::atomic<uint64_t>>(0);
    shared.skip = skip_;
    shared.readers = readers_;
    shared.chunk_count = chunk_count;
    shared.chunk_bytes = chunk_bytes;
    shared.size = size_;
    shared.read_covered = read_covered;
    shared.hash = hash_;
    for (int i = 0; i < kReaders; ++i) {
        auto h = spawn_named(names_.read_thread, [shared, tx = read_tx]() mutable {
            reader_thread(shared, std::move(tx));
        });
        if (!h) {
            close_block_pool(*pool);
            return std::unexpected(std::move(h).error());
        }
        // Readers are never joined: they end when the chunks are used up,
        // the pool is closed or the merge thread is gone.
    }
    read_tx.reset();
    auto merge =
        spawn_named(names_.merge_thread, [rx = std::move(read_rx), tx = std::move(chunk_tx),
                                          rc = recycle, dropped = hash_dropped_, hash = hash_,
                                          chunk_count, size = size_, readers = readers_]() mutable {
            return merge_thread(std::move(rx), std::move(tx), std::move(rc), std::move(dropped),
                                hash, chunk_count, size, std::move(readers));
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

void ReadAhead::skip_ranges(const RangeList& ranges) {
    if (ranges.empty()) return;
    RangeList copy = ranges;
    std::lock_guard lk(skip_->mu);
    skip_->ranges = std::move(copy);
}

Result<bool> ReadAhead::read_at(uint64_t offset, std::span<uint8_t> out) {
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
        return fail(names_.not_started);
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
                return fail(names_.ended_early);
            case RecvStatus::Ok:
                break;
        }
        if (!entry) return std::unexpected(std::move(entry).error());
        if (in_hand_ && recycle_) recycle_block_buffer(recycle_, std::move(in_hand_->buffer));
        in_hand_ = std::move(*entry);
    }
}

Result<std::unique_ptr<PositionedReader>> ReadAhead::lane_reader() {
    if (!chunks_ || !recycle_) return fail(names_.not_started);
    return std::make_unique<ReadAheadLaneReader>(names_, recycle_, chunks_, readers_(), block_);
}

Result<std::optional<Digest>> ReadAhead::finish() {
    // The sender may finish before every chunk was taken (the receiver
    // already held the rest). The merge thread must still hash to the end of
    // the item, and must not wait on a lane reader that will never take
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
    if (!merge_) return std::optional<Digest>();
    auto handle = std::move(*merge_);
    merge_.reset();
    auto digest = handle.join(names_.thread_failed);
    if (!digest) return std::unexpected(std::move(digest).error());
    if (read_error) return std::unexpected(std::move(*read_error));
    return *digest;
}

}  // namespace vantoro::engine
