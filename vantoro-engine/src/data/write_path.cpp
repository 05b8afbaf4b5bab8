#include "vantoro/engine/data/write_path.hpp"

#include <algorithm>
#include <cstring>

#include "platform/prefault.hpp"
#include "vantoro/engine/data/path_names.hpp"

namespace vantoro::engine {

namespace {
constexpr const char* DISK_STALLED = "the disk did not accept data for 30 s";

// Appends `bytes` to a buffer. The allocator's own construct makes vector's
// insert and assign copy one byte at a time; growing the buffer leaves the
// new bytes unfilled, so one memcpy then fills them.
void append_bytes(WriteBytes& to, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const size_t at = to.size();
    to.resize(at + bytes.size());
    std::memcpy(to.data() + at, bytes.data(), bytes.size());
}
}  // namespace

void WriterShared::store_error(Error error) {
    {
        std::lock_guard lk(error_mu_);
        error_ = std::move(error);
    }
    {
        std::lock_guard lk(queue_mu_);
        failed_ = true;
    }
    queue_room_.notify_all();
}

bool WriterShared::enter_queue(size_t bytes) {
    std::unique_lock lk(queue_mu_);
    auto room = [&] { return failed_ || queued_ == 0 || queued_ + bytes <= queue_limit; };
    if (!room()) {
        queue_waits.fetch_add(1);
        ++queue_waiters_;
        const bool woke = queue_room_.wait_for(lk, free_wait, room);
        --queue_waiters_;
        if (!woke) return false;
    }
    if (failed_) return false;
    queued_ += bytes;
    // A writer wakes one waiting lane at a time; room that is left after this
    // hand-off goes on to the next one.
    const bool pass_on = queue_waiters_ > 0 && queued_ < queue_limit;
    lk.unlock();
    if (pass_on) queue_room_.notify_one();
    return true;
}

void WriterShared::leave_queue(size_t bytes) {
    bool waiting;
    {
        std::lock_guard lk(queue_mu_);
        queued_ -= std::min<uint64_t>(queued_, bytes);
        waiting = queue_waiters_ > 0;
    }
    // One lane at a time: a buffer leaving makes room for about one more, and
    // waking every waiting lane for it would send all but one back to sleep.
    if (waiting) queue_room_.notify_one();
}

std::optional<Error> WriterShared::stored_error() {
    std::lock_guard lk(error_mu_);
    return error_;
}

void ReceivedSet::insert(uint64_t s, uint64_t e) {
    if (s >= e) return;
    if (s > prefix_) {
        // A lane's blocks follow each other: extending the range that ends
        // where this one starts keeps one entry per run instead of one per
        // block, so a gap that stays open long costs no allocation per block.
        auto it = above_.upper_bound(s);
        if (it != above_.begin() && std::prev(it)->second >= s) {
            it = std::prev(it);
            it->second = std::max(it->second, e);
        } else {
            it = above_.emplace_hint(it, s, e);
        }
        // Ranges the grown one now reaches are taken into it.
        for (auto next = std::next(it); next != above_.end() && next->first <= it->second;
             next = above_.erase(next))
            it->second = std::max(it->second, next->second);
        return;
    }
    prefix_ = std::max(prefix_, e);
    while (!above_.empty() && above_.begin()->first <= prefix_) {
        prefix_ = std::max(prefix_, above_.begin()->second);
        above_.erase(above_.begin());
    }
}

RangeList ReceivedSet::range_list() const {
    RangeList out;
    if (prefix_ > 0) out.push_back({0, prefix_});
    for (auto [s, e] : above_) {
        if (!out.empty() && s <= out.back().end) {
            out.back().end = std::max(out.back().end, e);
        } else {
            out.push_back({s, e});
        }
    }
    return out;
}

void ReceivedState::insert(uint64_t start, uint64_t end) {
    {
        std::lock_guard lk(mu);
        received.insert(start, end);
    }
    changed.notify_one();
}

void ReceivedState::insert_written(uint64_t start, uint64_t end) {
    {
        std::lock_guard lk(mu);
        received.insert(start, end);
        on_disk.insert(start, end);
    }
    changed.notify_one();
}

void ReceivedState::close() {
    {
        std::lock_guard lk(mu);
        closed = true;
    }
    changed.notify_all();
}

RangeList ReceivedState::range_list() {
    std::lock_guard lk(mu);
    return received.range_list();
}

RangeList ReceivedState::on_disk_list() {
    std::lock_guard lk(mu);
    return on_disk.range_list();
}

QueuedBlockWriter::~QueuedBlockWriter() {
    (void)flush_block_writes();
}

Error QueuedBlockWriter::handoff_error() {
    auto stored = shared_->stored_error();
    if (!stored) return Error("writer stopped");
    return std::move(*stored).context(path_text(shared_->part_path));
}

Result<void> QueuedBlockWriter::hand_off(std::optional<WriteBuffer> buffer) {
    if (!buffer || buffer->bytes.empty()) return {};
    if (!shared_->enter_queue(buffer->bytes.size())) {
        if (shared_->stored_error()) return fail(handoff_error());
        return fail(DISK_STALLED);
    }
    if (!shared_->write.send(std::move(buffer))) return fail(handoff_error());
    return {};
}

Result<WriteBuffer> QueuedBlockWriter::take_buffer() {
    WriteBuffer buf;
    if (shared_->free_list.try_recv(buf) == RecvStatus::Ok) return buf;
    if (shared_->made.fetch_add(1) < shared_->limit) {
        buf.bytes = WriteBytes(UnfilledAllocator<uint8_t>(shared_->large_pages));
        buf.bytes.reserve(WRITE_BUFFER_BYTES);
        if (shared_->prefault > 0)
            (void)platform::prefault_for_writing(buf.bytes.data(),
                                                 std::min(shared_->prefault, buf.bytes.capacity()));
        return buf;
    }
    shared_->made.fetch_sub(1);
    shared_->free_waits.fetch_add(1);
    switch (shared_->free_list.recv_timeout(buf, shared_->free_wait)) {
        case RecvStatus::Ok:
            return buf;
        // Nobody can give a buffer back: the write thread has ended, and a
        // failure it stored says why better than a wait that never happened.
        case RecvStatus::Disconnected:
            if (shared_->stored_error()) return fail(handoff_error());
            [[fallthrough]];
        default:
            return fail(DISK_STALLED);
    }
}

Result<void> QueuedBlockWriter::queue_block_write(uint64_t offset, std::span<const uint8_t> bytes) {
    for (auto* slot : {&first_, &second_}) {
        if (!*slot) continue;
        auto& b = **slot;
        if (b.start + b.bytes.size() == offset &&
            b.bytes.size() + bytes.size() <= WRITE_BUFFER_BYTES) {
            append_bytes(b.bytes, bytes);
            return {};
        }
    }
    if (auto stored = shared_->stored_error())
        return fail(std::move(*stored).context(path_text(shared_->part_path)));
    const uint64_t first_end = first_ ? first_->start + first_->bytes.size() : 0;
    WriteBuffer fresh = VT_TRY(take_buffer());
    fresh.bytes.clear();
    append_bytes(fresh.bytes, bytes);
    fresh.start = offset;
    auto& slot = offset < first_end ? second_ : first_;
    std::optional<WriteBuffer> displaced = std::exchange(slot, std::move(fresh));
    return hand_off(std::move(displaced));
}

std::span<uint8_t> QueuedBlockWriter::room_at(uint64_t offset, size_t len) {
    for (auto* slot : {&first_, &second_}) {
        if (!*slot) continue;
        auto& b = **slot;
        if (b.start + b.bytes.size() == offset && b.bytes.size() + len <= WRITE_BUFFER_BYTES) {
            lent_ = &b;
            lent_from_ = b.bytes.size();
            b.bytes.resize(lent_from_ + len);
            return {b.bytes.data() + lent_from_, len};
        }
    }
    return {};
}

void QueuedBlockWriter::drop_room() {
    if (lent_) lent_->bytes.resize(lent_from_);
    lent_ = nullptr;
}

Result<void> QueuedBlockWriter::flush_block_writes() {
    auto first = std::exchange(first_, std::nullopt);
    auto second = std::exchange(second_, std::nullopt);
    VT_TRY(hand_off(std::move(first)));
    return hand_off(std::move(second));
}

}  // namespace vantoro::engine
