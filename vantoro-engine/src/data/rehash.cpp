/*
 * Copies reusable runs out of an old file and feeds the tree hash with bytes a part file already
 * holds. The queue builder cuts the work into jobs; threads running sink_rehash_thread take them
 * from the back of the shared queue under its lock and merge their hash pieces into one locked
 * tree. A raised stop flag ends them between jobs, and between the pieces of a copy.
 * copy_reuse_runs stands apart: it copies without hashing, using workers that it starts and joins
 * itself.
 */
#include "data/rehash.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

// Cuts at multiples of JOB_SPAN in the file, not at that distance from each start, so only the
// ends of a range give short jobs. If the span were 100, 50 to 250 would become 50 to 100, 100 to
// 200 and 200 to 250. The list comes out last piece first.
RangeList split_job_ranges(const RangeList& ranges) {
    RangeList out;
    for (ByteRange r : ranges) {
        uint64_t a = r.start;
        while (a < r.end) {
            const uint64_t c = a / JOB_SPAN * JOB_SPAN + JOB_SPAN;
            const uint64_t e = std::min(r.end, c);
            out.push_back({a, e});
            a = e;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<RehashJob> build_rehash_queue(const RangeList& held, const std::vector<Reuse>& copies,
                                          bool hashing) {
    std::vector<RehashJob> jobs;
    // Held bytes are already in place, so without hashing they need no job. A job with no source
    // is hashed only; one with a source is copied.
    if (hashing)
        for (ByteRange r : split_job_ranges(held)) jobs.push_back({std::nullopt, r.start, r.end});
    for (const Reuse& run : copies)
        for (ByteRange r : split_job_ranges({{run.at, run.at + run.len}}))
            jobs.push_back({run.from + (r.start - run.at), r.start, r.end});
    // Descending order puts the lowest offset at the back, where the threads take their next job,
    // with held and copied ranges mixed.
    std::sort(jobs.begin(), jobs.end(),
              [](const RehashJob& a, const RehashJob& b) { return a.start > b.start; });
    return jobs;
}

namespace {

// Callers compute the pieces before calling, so the lock is held for the merge alone and hashing
// runs in parallel.
void merge_pieces(treehash::TreeHash& tree, const std::vector<treehash::PieceCv>& pieces) {
    std::lock_guard lk(tree.mu);
    for (const auto& p : pieces) treehash::merge_cvs(tree.tree, p.offset, p.cv, p.length);
}

// Copies [start, end) from the old file, hashing each written piece. Ends
// early (false) when the stop flag is raised between pieces.
Result<bool> run_copy(RehashShared& s, const RehashJob& job, std::vector<uint8_t>& buf) {
    uint64_t w = job.start;
    while (w < job.end) {
        if (s.stop->load()) return false;
        // Pieces end on multiples of COPY_PIECE in the file, so a job that starts between two of
        // them has a short first piece, and `n` never exceeds the buffer.
        const uint64_t piece_end = std::min(job.end, w / COPY_PIECE * COPY_PIECE + COPY_PIECE);
        const auto n = static_cast<size_t>(piece_end - w);
        std::span<uint8_t> piece(buf.data(), n);
        VT_TRY(s.old_file->read_exact_at(*job.source + (w - job.start), piece));
        VT_TRY(s.part->write_all_at(w, piece));
        if (s.tree)
            merge_pieces(*s.tree, treehash::hash_range_cvs(w, piece, s.size_known, s.size,
                                                           s.tree->tree.block));
        w = piece_end;
    }
    return true;
}

Result<void> run_hash(RehashShared& s, const RehashJob& job, std::vector<uint8_t>& buf) {
    if (!s.tree) return {};
    // Only whole 1 KiB chunks can be hashed apart from their neighbours, so the start rounds up
    // and the end rounds down: 1500 to 5000 hashes 2048 to 4096. The last chunk of a file may be
    // short, so an end at the known size stays as it is.
    const uint64_t a = (job.start + 1023) / 1024 * 1024;
    const uint64_t b = (s.size_known && job.end == s.size) ? job.end : job.end / 1024 * 1024;
    if (a >= b) return {};
    // No piece longer than a block, so every block's hash forms for the
    // resume record.
    for (const auto& p :
         treehash::split_aligned_subtrees(a, b, s.size_known, s.size, s.tree->tree.block)) {
        vt_b3_subtree_hasher h;
        // BLAKE3 mixes each chunk's position into its hash, so the hasher needs the index of the
        // subtree's first chunk.
        vt_b3_subtree_init(&h, p.offset / 1024);
        // A subtree can be longer than the buffer, so it is read and hashed in steps.
        for (uint64_t done = 0; done < p.length;) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(COPY_PIECE, p.length - done));
            VT_TRY(s.part->read_exact_at(p.offset + done, std::span(buf.data(), n)));
            vt_b3_subtree_update(&h, buf.data(), n);
            done += n;
        }
        treehash::PieceCv pc;
        pc.offset = p.offset;
        pc.length = p.length;
        vt_b3_subtree_finalize_cv(&h, pc.cv.data());
        merge_pieces(*s.tree, {pc});
    }
    return {};
}

// The error is stored before the flag goes up, so a cause is already recorded when other threads
// see the stop. Removing the seed file keeps a later load from taking up the same plan.
void record_failure(RehashShared& s, Error error) {
    s.writer->store_error(std::move(error));
    s.stop->store(true);
    remove_seed_file(s.writer->part_path);
}

}  // namespace

void sink_rehash_thread(RehashShared& s) {
    std::vector<uint8_t> buf(COPY_PIECE);
    for (;;) {
        if (s.stop->load()) return;
        RehashJob job;
        {
            std::lock_guard lk(s.queue_mu);
            if (s.queue.empty()) return;
            job = s.queue.back();
            s.queue.pop_back();
        }
        if (job.source) {
            auto copied = run_copy(s, job, buf);
            if (!copied) {
                record_failure(
                    s, std::move(copied).error().context("cannot take bytes from the old file"));
                return;
            }
            if (!*copied) return;  // stopped: the range stays pending
            std::lock_guard lk(s.pending->mu);
            // Reached only when the whole job is written. Pieces copied before a stop or an error
            // do not count, and their range stays listed in full.
            s.pending->ranges = remove_range(s.pending->ranges, job.start, job.end);
        } else {
            auto hashed = run_hash(s, job, buf);
            if (!hashed) {
                record_failure(s, std::move(hashed).error().context(
                                      "hash failed: cannot read the file back to check it"));
                return;
            }
        }
        // Counts the full job length, including edge bytes that run_hash left out.
        if (s.hashed) s.hashed->fetch_add(job.end - job.start);
    }
}

namespace {

struct CopyPiece {
    uint64_t src = 0;
    uint64_t dst = 0;
    uint64_t len = 0;
};

// `mu` guards `pieces` alone; `stop` is atomic so that workers can test it without the lock.
// Several workers use both files at once, each at explicit offsets.
struct CopyShared {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<CopyPiece> pieces;
    std::shared_ptr<const platform::File> old_file;
    std::shared_ptr<const platform::File> target;
};

Result<void> reuse_copy_worker(CopyShared& s) {
    std::vector<uint8_t> buf(COPY_PIECE);
    for (;;) {
        if (s.stop.load()) return {};
        CopyPiece p;
        {
            std::lock_guard lk(s.mu);
            if (s.pieces.empty()) return {};
            p = s.pieces.back();
            s.pieces.pop_back();
        }
        // Pieces are cut to at most COPY_PIECE when queued, so the buffer can hold each one.
        std::span<uint8_t> piece(buf.data(), static_cast<size_t>(p.len));
        auto r = s.old_file->read_exact_at(p.src, piece);
        if (r) r = s.target->write_all_at(p.dst, piece);
        if (!r) {
            // The other workers see this before taking their next piece; a piece already in
            // progress is finished.
            s.stop.store(true);
            return r;
        }
    }
}

}  // namespace

Result<void> copy_reuse_runs(std::shared_ptr<const platform::File> old_file,
                             std::shared_ptr<const platform::File> target,
                             const std::vector<Reuse>& runs,
                             const std::filesystem::path& target_path) {
    auto shared = std::make_shared<CopyShared>();
    shared->old_file = std::move(old_file);
    shared->target = std::move(target);
    for (const Reuse& run : runs)
        for (uint64_t k = 0; k < run.len; k += COPY_PIECE)
            shared->pieces.push_back({run.from + k, run.at + k, std::min(COPY_PIECE, run.len - k)});
    // Workers take from the back, so reversing starts the copy with the first run.
    std::reverse(shared->pieces.begin(), shared->pieces.end());
    // With no runs this is zero, no thread starts and the call succeeds.
    const size_t workers = std::min({cpu_count(), shared->pieces.size(), size_t{4}});
    std::vector<JoinHandle<Result<void>>> handles;
    for (size_t i = 0; i < workers; ++i) {
        auto h = spawn_named("vantoro-copy", [shared] { return reuse_copy_worker(*shared); });
        if (!h) {
            // Workers already running are stopped and joined before the return, so none still
            // writes to the target once the caller has the error.
            shared->stop.store(true);
            for (auto& started : handles) (void)started.join("copy thread failed");
            return std::unexpected(std::move(h).error());
        }
        handles.push_back(std::move(*h));
    }
    std::optional<Error> first;
    // Every worker is joined even after a failure. The error kept is the first in start order,
    // which need not be the earliest in time.
    for (auto& h : handles) {
        auto outcome = h.join("copy thread failed");
        if (!outcome) {
            // Only a thread that ended abnormally fails its join.
            std::fputs("a reuse copy thread ended abnormally\n", stderr);
            std::abort();
        }
        if (!*outcome && !first) first = std::move(*outcome).error();
    }
    if (first) return fail(std::move(*first).context("cannot copy into " + path_text(target_path)));
    return {};
}

}  // namespace vantoro::engine
