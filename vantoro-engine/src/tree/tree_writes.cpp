#include "tree/tree_writes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/platform/replace_file.hpp"
#include "vantoro/engine/tree/tree_index.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBack = 4194304;

// The whole index is here: read it, keep it beside the files, and write what
// waited for it.
Result<void> read_whole_index(TreeCells& c) {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard lk(c.index_mu);
        bytes = c.index_buffer;
    }
    auto tree = VT_TRY(read_tree_index(bytes, c.root, c.size));
    // Kept without a flush, so the payload that waited for the index goes on
    // at once: the first record flushes it before it claims anything.
    VT_TRY(platform::replace_file(c.index_file, bytes, {.durable = false}));
    auto shared = std::make_shared<const SendList>(std::move(tree));
    std::lock_guard lk(c.tree_mu);
    c.tree = shared;
    return {};
}

Result<void> complete_index(TreeCells& c, FileSlot& slot, const BufferHandOn& hand_on) {
    auto read = read_whole_index(c);
    if (read) {
        // From here on no writer adds to what waits: the tree is there.
        std::lock_guard lk(c.pending_mu);
        c.pending_taken = true;
        c.pending_left = !c.pending.empty();
    }
    // Writers waiting on the index find what waited for it ready to share.
    c.index_state.store(read ? TreeCells::kIndexRead : TreeCells::kIndexRefused);
    c.index_state.notify_all();
    if (!read) return std::unexpected(std::move(read).error());
    if (c.pending_left && c.on_index) c.on_index();
    return write_waiting_blocks(c, slot, hand_on);
}

// write_packed, and with `whole` (the buffer `bytes` is) the buffer may wait
// for the index as it is: true then.
Result<bool> put_packed(TreeCells& c, std::span<const uint8_t> bytes, uint64_t offset,
                        FileSlot& slot, WriteBuffer* whole, const BufferHandOn& hand_on) {
    if (offset < c.index_len) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(bytes.size(), c.index_len - offset));
        bool claimed = false;
        {
            std::lock_guard lk(c.index_mu);
            std::memcpy(c.index_buffer.data() + offset, bytes.data(), n);
            c.index_ranges.insert(offset, offset + n);
            if (c.index_ranges.prefix() >= c.index_len && !c.index_claimed)
                claimed = c.index_claimed = true;
        }
        // Index bytes count once they arrive: no record is taken up again
        // before the whole index is kept in its side file.
        c.mark_written(offset, offset + n);
        if (claimed) VT_TRY(complete_index(c, slot, hand_on));
        bytes = bytes.subspan(n);
        offset += n;
        whole = nullptr;  // only the rest of it is payload
        if (bytes.empty()) return false;
    }
    auto write_now = [&](const SendList& tree) -> Result<bool> {
        auto w = write_packed_into_file(tree, c.root, slot, bytes, offset - c.index_len);
        if (!w)
            return fail(std::move(w).error().context("write at packed " + std::to_string(offset)));
        c.mark_written(offset, offset + bytes.size());
        return false;
    };
    if (auto tree = c.current_tree()) return write_now(*tree);
    bool over = false;
    {
        std::lock_guard lk(c.pending_mu);
        if (!c.pending_taken) {
            over = c.pending_bytes + bytes.size() > c.pending_limit;
            if (!over) {
                // A buffer mostly full waits as it is: a tree of small files
                // can arrive almost whole before its index is read, and copying
                // it all cost more than writing it. A sparse one is copied, so
                // the bound above also bounds the memory held.
                const bool keep = whole && whole->bytes.size() * 2 >= whole->bytes.capacity() &&
                                  c.pending_pooled < MAX_PENDING_TREE_BUFFERS;
                if (keep) {
                    c.pending.push_back({offset, std::move(whole->bytes), true});
                    ++c.pending_pooled;
                } else {
                    c.pending.push_back({offset, WriteBytes(bytes.begin(), bytes.end())});
                }
                c.pending_bytes += bytes.size();
                return keep;
            }
        }
    }
    if (over) {
        bool whole_index;
        {
            std::lock_guard lk(c.index_mu);
            whole_index = c.index_claimed;
        }
        // Past the bound while index bytes are missing the item fails: a
        // peer may never send them. Once they are all here a writer is
        // reading them, which ends soon either way, so this one waits.
        if (!whole_index)
            return fail("more than " + std::to_string(c.pending_limit) +
                        " bytes of files arrived before the tree index was complete");
        c.index_state.wait(TreeCells::kIndexReading);
        // A refused index: the writer that read it reports why.
        if (c.index_state.load() == TreeCells::kIndexRefused) return false;
    }
    // Another writer read the index while this block came: it is there now.
    auto tree = c.current_tree();
    if (!tree) return fail("tree index not ready");
    return write_now(*tree);
}

}  // namespace

Result<void> write_waiting_blocks(TreeCells& c, FileSlot& slot, const BufferHandOn& hand_on) {
    while (c.pending_left.load()) {
        PendingBlock b;
        {
            std::lock_guard lk(c.pending_mu);
            if (c.pending_next >= c.pending.size()) {
                c.pending_left = false;
                c.pending.clear();
                c.pending_bytes = 0;
                break;
            }
            b = std::move(c.pending[c.pending_next++]);
        }
        auto tree = c.current_tree();
        if (!tree) return fail("tree index not ready");
        auto w = write_packed_into_file(*tree, c.root, slot, b.bytes, b.offset - c.index_len);
        if (!w)
            return fail(
                std::move(w).error().context("replay write at packed " + std::to_string(b.offset)));
        c.mark_written(b.offset, b.offset + b.bytes.size());
        if (b.pooled && hand_on) hand_on(WriteBuffer{std::move(b.bytes), b.offset});
    }
    return {};
}

Result<void> help_with_waiting_blocks(TreeCells& c, FileSlot& slot, const BufferHandOn& hand_on) {
    if (!c.current_tree()) {
        bool whole_index;
        {
            std::lock_guard lk(c.index_mu);
            whole_index = c.index_claimed;
        }
        // Index bytes still missing: nothing waiting will be written.
        if (!whole_index) return {};
        c.index_state.wait(TreeCells::kIndexReading);
        // A refused index: the writer that read it reports why.
        if (c.index_state.load() != TreeCells::kIndexRead) return {};
    }
    return write_waiting_blocks(c, slot, hand_on);
}

std::shared_ptr<const SendList> TreeCells::current_tree() {
    std::lock_guard lk(tree_mu);
    return tree;
}

void TreeCells::mark_written(uint64_t start, uint64_t end) {
    if (end > index_len) {
        // Payload is written only once the tree is known.
        if (auto tree = current_tree()) {
            const uint64_t from = std::max(start, index_len) - index_len;
            const uint64_t to = end - index_len;
            for (auto i = file_at_payload(*tree, from);
                 i && *i < tree->files.size() && tree->files[*i].offset < to; ++*i)
                if (tree->files[*i].size > 0) mark_unflushed(*i);
        }
        payload_written.store(true);
    }
    std::lock_guard lk(written_mu);
    written.insert(start, end);
}

void TreeCells::mark_unflushed(size_t file) {
    std::lock_guard lk(dirty_mu);
    if (dirty_mark.size() <= file) dirty_mark.resize(file + 1);
    if (dirty_mark[file]) return;
    dirty_mark[file] = true;
    dirty.push_back(file);
}

std::vector<size_t> TreeCells::take_unflushed() {
    std::lock_guard lk(dirty_mu);
    for (size_t f : dirty) dirty_mark[f] = false;
    return std::exchange(dirty, {});
}

RangeList TreeCells::written_ranges() {
    std::lock_guard lk(written_mu);
    return written.range_list();
}

Result<void> write_packed(TreeCells& c, std::span<const uint8_t> bytes, uint64_t offset,
                          FileSlot& slot) {
    VT_TRY(put_packed(c, bytes, offset, slot, nullptr, {}));
    return {};
}

Result<bool> write_packed_buffer(TreeCells& c, WriteBuffer& buffer, FileSlot& slot,
                                 const BufferHandOn& hand_on) {
    return put_packed(c, buffer.bytes, buffer.start, slot, &buffer, hand_on);
}

Result<void> write_packed_into_file(const SendList& tree, const fs::path& root, FileSlot& slot,
                                    std::span<const uint8_t> bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t c = at + done;
        auto found = file_at_payload(tree, c);
        if (!found) return fail("write past packed end");
        const SendFile& f = tree.files[*found];
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, f.offset + f.size - c));
        if (!slot.valid || slot.file != *found) {
            auto opened = open_file_in_slot(root, f.path, true, slot);
            if (!opened && f.path.has_parent_path()) {
                // The folder may have gone since the index was read.
                const platform::BelowFolder* folder = VT_TRY(folder_in_slot(root, slot));
                VT_TRY(folder->create_folders(f.path.parent_path()));
                opened = open_file_in_slot(root, f.path, true, slot);
            }
            if (!opened) return std::unexpected(std::move(opened).error());
            // Sized at once, unless this write ends where the file ends and
            // nothing longer is there: the data written gives it its size.
            const bool sized_by_write = c + n == f.offset + f.size && slot.opened_size <= f.size;
            if (slot.opened_size != f.size && !sized_by_write) (void)slot.handle->set_len(f.size);
            slot.valid = true;
            slot.file = *found;
        }
        if (!slot.handle) return fail("no file in slot");
        VT_TRY(slot.handle->write_all_at(c - f.offset, bytes.subspan(done, n)));
        done += n;
    }
    return {};
}

Result<void> read_tree_stream_at(TreeCells& c, FileSlot& slot, uint64_t offset,
                                 std::span<uint8_t> out) {
    if (offset < c.index_len) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), c.index_len - offset));
        {
            std::lock_guard lk(c.index_mu);
            std::memcpy(out.data(), c.index_buffer.data() + offset, n);
        }
        out = out.subspan(n);
        offset += n;
        if (out.empty()) return {};
    }
    std::lock_guard lk(c.tree_mu);
    if (!c.tree) return fail("tree index not ready");
    // The tree is rooted at the part folder; its payload starts after the index.
    return read_packed_at(*c.tree, slot, out, offset);
}

void tree_writer_thread(TreeWriterArgs a) {
    TreeCells& c = *a.cells;
    FileSlot slot;
    // A written buffer goes on to be hashed, or back to the lanes.
    const BufferHandOn hand_on = [&a](WriteBuffer buf) {
        if (a.end->hash_stage) {
            a.hash_out.send(std::move(buf));
        } else {
            buf.bytes.clear();
            a.free_list.send(std::move(buf));
        }
    };
    for (;;) {
        auto msg = a.in.recv();
        if (!msg || !*msg) {
            // Every sender gone, or the end marker. The markers may come
            // before the wake-ups sent once the index is read: a writer
            // helps with what waited for it before it ends, so that work is
            // not left to one thread.
            if (!a.writer->stored_error()) {
                if (auto waiting = help_with_waiting_blocks(c, slot, hand_on); !waiting)
                    a.writer->store_error(std::move(waiting).error().context("write failed"));
            }
            break;
        }
        a.writer->leave_queue((*msg)->bytes.size());
        // Another writer failed: every writer ends, so the handles' next
        // hand-off fails and the hash threads end with the writers.
        if (a.writer->stored_error()) break;
        if (auto waiting = write_waiting_blocks(c, slot, hand_on); !waiting) {
            a.writer->store_error(std::move(waiting).error().context("write failed"));
            break;
        }
        WriteBuffer buf = std::move(**msg);
        if (buf.bytes.empty()) continue;  // a wake-up to write what waited
        const uint64_t size = buf.bytes.size();
        auto kept = write_packed_buffer(c, buf, slot, hand_on);
        if (!kept) {
            a.writer->store_error(std::move(kept).error().context("write failed at packed byte " +
                                                                  std::to_string(buf.start)));
            break;
        }
        c.written_bytes->fetch_add(size);
        c.wake.fetch_add(1);
        c.wake.notify_one();
        if (!*kept) hand_on(std::move(buf));
    }
    slot = FileSlot();
    a.in.reset();
    a.hash_out.reset();
    // The last writer to end is the one that sees every write done.
    if (a.end->running.fetch_sub(1) != 1) return;
    if (!a.end->hash_stage) return;
    TreeHashStage& hs = *a.end->hash_stage;
    for (auto& h : hs.hashers) (void)h.join("hash thread failed");
    if (auto stored = a.writer->stored_error()) {
        hs.result.send(fail(std::move(*stored)));
        return;
    }
    uint64_t n;
    {
        std::lock_guard lk(c.written_mu);
        n = c.written.prefix();
    }
    FileSlot read_slot;
    auto read = [&](uint64_t offset, std::span<uint8_t> out) {
        return read_tree_stream_at(c, read_slot, offset, out);
    };
    // Every other holder of the values has ended: they are ours alone now.
    auto root = treehash::tree_root(hs.cvs->tree, read, n);
    if (root) {
        hs.result.send(hex_encode(*root));
    } else {
        hs.result.send(std::unexpected(std::move(root).error()));
    }
}

void tree_hash_thread(std::shared_ptr<TreeCells> cells, std::shared_ptr<WriterShared> writer,
                      std::shared_ptr<treehash::TreeHash> cvs, Receiver<WriteBuffer> in,
                      Sender<WriteBuffer> free_list, const RangeList& held) {
    TreeCells& c = *cells;
    if (!held.empty()) {
        std::vector<uint8_t> buf;
        buf.reserve(kReadBack);
        buf.resize(kReadBack);
        FileSlot slot;
        auto read = [&](uint64_t offset, std::span<uint8_t> out) {
            return read_tree_stream_at(c, slot, offset, out);
        };
        for (const ByteRange& r : held) {
            const uint64_t start =
                (r.start + treehash::kChunkLen - 1) / treehash::kChunkLen * treehash::kChunkLen;
            const uint64_t end =
                r.end == c.size ? r.end : r.end / treehash::kChunkLen * treehash::kChunkLen;
            if (start >= end) continue;
            for (const auto& piece : treehash::split_aligned_subtrees(start, end, true, c.size)) {
                auto cv = treehash::hash_file_range(read, piece.offset, piece.length, buf);
                if (!cv) {
                    writer->store_error(std::move(cv).error().context("hash failed"));
                    return;
                }
                std::lock_guard lk(cvs->mu);
                treehash::merge_cvs(cvs->tree, piece.offset, *cv, piece.length);
            }
        }
    }
    while (auto b = in.recv()) {
        treehash::add_buffer(*cvs, b->start, b->bytes, true, c.size);
        b->bytes.clear();
        free_list.send(std::move(*b));
    }
}

}  // namespace vantoro::engine
