#include "vantoro/receive/ticket_https/download.hpp"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "content_range.hpp"
#include "range_hashes.hpp"
#include "stop_check.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/escaped_controls.hpp"
#include "work_queue.hpp"

namespace vantoro::receive {

namespace fs = std::filesystem;
using engine::ByteRange;
using engine::RangeList;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPieceBuffer = kMiB;
constexpr uint64_t kCopyPiece = 4 * kMiB;
constexpr size_t kMaxCopyThreads = 4;

std::string path_text(const fs::path& p) {
    return p.string();
}

struct DownloadJob {
    DownloadEntry entry;
    PartPaths paths;
    std::mutex mutex;  // the held ranges and the resume record
    RangeList held;    // sorted, merged
    // The file's tree as its pieces arrive; its blocks' hashes are what the
    // resume record vouches for.
    std::unique_ptr<treehash::TreeHash> tree;
    std::atomic<bool> finished{false};

    uint64_t block() const { return tree->tree.block; }
    // A file of one block has no block hash (its node is the root): its
    // pieces are not hashed, and a run that ends early keeps none of it.
    bool hashed() const { return entry.size > block(); }
};

struct Piece {
    size_t job = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

struct Lanes {
    const HttpsClient& client;
    std::string_view secret;
    const std::atomic<bool>& stop;
    const ByteProgress& progress;
    const Pacer& pacer;
    RateLimit* limit;
    std::vector<std::unique_ptr<DownloadJob>>& jobs;
    std::mutex queue_mutex{};
    std::deque<Piece> queue{};
    ErrorSlot slot{};
    std::atomic<bool> cut_short{false};
    std::atomic<uint64_t> counter{0};
};

// Writes what the part file holds, after its data is on the disk: a record
// must never claim bytes a crash could still take away. Only whole blocks
// whose hash is known are recorded, so the record stays within one entry per
// block; held bytes no hash covers are fetched again should this run end
// early.
Result<void> save_record(const DownloadJob& job, const engine::platform::File& part) {
    auto flushed = part.sync_data();
    if (!flushed)
        return fail(
            std::move(flushed).error().context("cannot write " + path_text(job.paths.part)));
    std::map<uint64_t, treehash::Cv> blocks;
    {
        std::lock_guard lock(job.tree->mu);
        blocks = job.tree->tree.blocks;
    }
    RangeList recorded;
    for (const auto& [start, cv] : blocks) {
        const uint64_t end = std::min(job.entry.size, start + job.block());
        if (!recorded.empty() && recorded.back().end == start) {
            recorded.back().end = end;
        } else {
            recorded.push_back({start, end});
        }
    }
    engine::BlockHashes hashes = engine::block_hashes_for(recorded, job.entry.size, blocks);
    engine::ResumeState state{1, job.entry.size, job.entry.mtime, std::move(recorded),
                              std::move(hashes)};
    std::string text = engine::resume_state_to_json(state);
    return with_context(engine::write_file_atomically(job.paths.resume, as_bytes(text)),
                        "cannot write " + path_text(job.paths.resume));
}

Result<void> finish_download_file(DownloadJob& job) {
    if (::rename(job.paths.part.c_str(), job.entry.target.c_str()) != 0) {
        return fail_os("cannot move " + path_text(job.paths.part) + " into place", errno);
    }
    job.finished = true;
    std::error_code ec;
    fs::remove(job.paths.resume, ec);
    return {};
}

Result<void> create_folder(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail_os("cannot create " + path_text(folder), ec.value());
    return {};
}

// The target's folder, made below the entry's root without following a link
// at any step, so a link already inside the destination never carries a
// file outside it. The root itself is taken as the caller names it.
Result<void> create_target_folder(const DownloadEntry& entry) {
    const fs::path folder = entry.target.parent_path();
    const fs::path root = entry.root.empty() ? folder : entry.root;
    VT_TRY(create_folder(root));
    const fs::path below = folder.lexically_relative(root);
    if (below.empty() || below == ".") return {};
    if (*below.begin() == "..")
        return fail("cannot create " + path_text(folder) + ": not inside " + path_text(root));
    return with_context(engine::platform::create_folders_below(root, below),
                        "cannot create " + path_text(folder));
}

// Every name a file uses beside its target while it arrives: the part file,
// the resume record, the reuse seed, and the temporary names the record and
// the seed are written through.
Result<std::vector<fs::path>> side_files(const fs::path& target) {
    const auto paths = VT_TRY(resume_file_path(target));
    const fs::path seed = engine::seed_path(paths.part);
    std::vector<fs::path> sides{paths.part, paths.resume, seed};
    for (const fs::path& written : {paths.resume, seed})
        for (auto& temp : engine::atomic_write_side_paths(written))
            sides.push_back(std::move(temp));
    return sides;
}

// A listing that names one path twice would have two files share one part
// file: one of them would be reported done with the other's bytes. One that
// names a path both as a file and as a folder another file lies in, or a
// folder where a listed file keeps its side files while it arrives, cannot
// be placed whole: the run would fail part-way, after other files were
// placed, and fail the same way on every try. All of these are refused here,
// before anything is written.
Result<void> check_entry_paths(const std::vector<DownloadEntry>& entries) {
    std::map<fs::path, const DownloadEntry*> by_target;
    for (const auto& e : entries) {
        auto [at, added] = by_target.emplace(e.target, &e);
        if (!added) return fail("the server listed " + escaped_controls(e.remote_path) + " twice");
    }
    std::map<fs::path, const DownloadEntry*> side_owner;
    for (const auto& e : entries) {
        for (const fs::path& side : VT_TRY(side_files(e.target))) {
            auto other = by_target.find(side);
            if (other != by_target.end())
                return fail("the server listed " + escaped_controls(other->second->remote_path) +
                            ", a name " + escaped_controls(e.remote_path) +
                            " needs for itself while it arrives");
            side_owner.emplace(side, &e);
        }
    }
    // Listed paths are compared as listed: a file put aside by the hold
    // marker still needs its folder in the destination for what lies in it.
    std::set<std::string_view> listed;
    for (const auto& e : entries)
        if (!e.remote_path.empty()) listed.insert(e.remote_path);
    for (const auto& e : entries) {
        const std::string_view path = e.remote_path;
        for (size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1))
            if (listed.contains(path.substr(0, slash)))
                return fail("the server listed " + escaped_controls(path.substr(0, slash)) +
                            " as a file and as a folder");
    }
    for (const auto& e : entries) {
        if (e.root.empty()) continue;
        for (fs::path folder = e.target.parent_path();
             folder.native().size() > e.root.native().size(); folder = folder.parent_path()) {
            if (auto owner = side_owner.find(folder); owner != side_owner.end())
                return fail("the server listed " + escaped_controls(e.remote_path) +
                            ", below a name " + escaped_controls(owner->second->remote_path) +
                            " needs for itself while it arrives");
        }
    }
    return {};
}

bool no_space(const Error& e) {
    const int code = e.os_code();
    return code == ENOSPC || code == EDQUOT;
}

// On a full disk the part files go, as a receive over the transfer port
// lets its own go: the space they hold is what the user is asked to free.
void remove_unfinished(const std::vector<std::unique_ptr<DownloadJob>>& jobs) {
    for (const auto& job : jobs) {
        if (job->finished.load()) continue;
        std::vector<fs::path> unfinished{job->paths.part, job->paths.resume};
        for (auto& temp : engine::atomic_write_side_paths(job->paths.resume))
            unfinished.push_back(std::move(temp));
        for (const fs::path& p : unfinished) ::unlink(p.c_str());
    }
}

// An empty file: made fresh beside the target and renamed over it, so a
// link at the target is replaced, never written through.
Result<void> create_empty(const DownloadEntry& entry) {
    auto paths = VT_TRY(resume_file_path(entry.target));
    auto fresh = engine::create_part_file(paths.part);
    if (!fresh)
        return fail(std::move(fresh).error().context("cannot write " + path_text(entry.target)));
    fresh->close();
    if (::rename(paths.part.c_str(), entry.target.c_str()) != 0) {
        return fail_os("cannot write " + path_text(entry.target), errno);
    }
    return {};
}

// Copies the runs of a reuse plan from the old file into the part file on
// up to four threads, 4 MiB at a time.
Result<void> copy_reuse_pieces(const engine::platform::File& from, const engine::platform::File& to,
                               const std::vector<engine::Reuse>& jobs, DownloadJob& job) {
    std::vector<engine::Reuse> pieces;
    for (const auto& j : jobs) {
        for (uint64_t done = 0; done < j.len; done += kCopyPiece) {
            uint64_t len = std::min(kCopyPiece, j.len - done);
            pieces.push_back({j.at + done, j.from + done, len});
        }
    }
    if (pieces.empty()) return {};
    size_t threads = std::min<size_t>(
        {std::max<size_t>(1, std::thread::hardware_concurrency()), pieces.size(), kMaxCopyThreads});
    std::mutex mutex;
    size_t next = 0;
    ErrorSlot slot;
    run_threads(threads, slot, [&] {
        std::vector<uint8_t> buffer(kCopyPiece);
        run_queue(
            slot, nullptr,
            [&]() -> std::optional<engine::Reuse> {
                std::lock_guard lock(mutex);
                if (next == pieces.size()) return std::nullopt;
                return pieces[next++];
            },
            [&](const engine::Reuse& p) -> Result<void> {
                auto span = std::span(buffer).first(p.len);
                VT_TRY(from.read_exact_at(p.from, span));
                VT_TRY(to.write_all_at(p.at, span));
                if (job.hashed()) {
                    PieceTree tree(job.entry.size, job.block());
                    tree.add(p.at, span);
                    tree.merge_into(*job.tree);
                }
                return Result<void>{};
            });
    });
    if (auto e = slot.take()) return fail(std::move(*e));
    return {};
}

// What a resume record says the part file holds: ranges trusted as they
// are (a record written before blocks were hashed), and blocks to check
// against their hashes; old piece hashes to check first.
struct Kept {
    RangeList trusted;
    std::vector<PieceHash> pieces;
    std::vector<engine::HeldBlock> check;
    bool any() const { return !trusted.empty() || !check.empty(); }
};

// The record beside the part file, when it still describes it. A record
// with hashes that do not match its ranges is refused: the download of this
// file stops with the part file and its record left as they are.
Result<Kept> read_record(const DownloadJob& job) {
    Kept kept;
    auto state = engine::read_resume_state(job.paths.part, job.paths.resume, job.entry.size,
                                           job.entry.mtime, true);
    if (!state) return kept;
    if (state->blocks) {
        auto blocks = engine::record_blocks(*state);
        if (!blocks) {
            return fail(Error("cannot continue " + path_text(job.entry.target) + ": its record " +
                              path_text(job.paths.resume) + " does not match its ranges")
                            .caused_by(std::move(blocks).error()));
        }
        for (auto& b : *blocks)
            if (b.whole && b.hash) kept.check.push_back(b);
        return kept;
    }
    kept.trusted = std::move(state->ranges);
    auto text = engine::read_side_file(job.paths.resume);
    if (!text) return Kept{};
    auto old = read_piece_hashes(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), kept.trusted);
    if (old.all_unread) return Kept{};
    for (const auto& r : old.unread)
        kept.trusted = engine::remove_range(kept.trusted, r.start, r.end);
    std::erase_if(old.pieces, [&](const PieceHash& h) {
        return std::none_of(kept.trusted.begin(), kept.trusted.end(), [&](const ByteRange& r) {
            return r.start <= h.start && h.end <= r.end;
        });
    });
    kept.pieces = std::move(old.pieces);
    return kept;
}

// Reads back what an earlier run left and keeps what still holds: blocks
// whose bytes hash as their record says, and trusted ranges less the old
// pieces that changed. The kept blocks' hashes go in the file's tree, so the
// next record vouches for them again.
Result<void> check_kept(DownloadJob& job, const engine::platform::File& part, Kept kept) {
    const auto context = "cannot read " + path_text(job.paths.part);
    auto changed = changed_pieces(part, kept.pieces);
    if (!changed) return fail(std::move(changed).error().context(context));
    for (const auto& c : *changed)
        kept.trusted = engine::remove_range(kept.trusted, c.start, c.end);
    std::vector<engine::HeldBlock> blocks = std::move(kept.check);
    const size_t checked = blocks.size();
    if (job.hashed()) {
        for (const auto& b : engine::touched_blocks(kept.trusted, job.entry.size, job.block()))
            if (b.whole) blocks.push_back(b);
    }
    auto now = hash_blocks(part, blocks);
    if (!now) return fail(std::move(now).error().context(context));
    job.held = std::move(kept.trusted);
    std::lock_guard lock(job.tree->mu);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i < checked && (*now)[i] != *blocks[i].hash) continue;
        job.held = engine::add_range(job.held, blocks[i].start, blocks[i].end);
        job.tree->tree.blocks[blocks[i].start] = (*now)[i];
    }
    return {};
}

// The part file at its full length, keeping its content only where the
// record still vouches for it; what it holds is read into the job.
Result<engine::platform::File> open_held(DownloadJob& job) {
    job.held.clear();
    job.tree->tree.blocks.clear();
    Kept kept = VT_TRY(read_record(job));
    auto opened = engine::open_part_file(job.paths.part, kept.any());
    if (!opened)
        return fail(
            std::move(opened).error().context("cannot create " + path_text(job.paths.part)));
    VT_TRY_CTX(opened->file.set_len(job.entry.size), "cannot size " + path_text(job.paths.part));
    if (opened->kept) VT_TRY(check_kept(job, opened->file, std::move(kept)));
    return std::move(opened->file);
}

// Copies what a reuse plan finds in the old file; false when there is no
// plan. The part file is then prepared, what it holds read into the job.
Result<bool> apply_reuse_plan(DownloadJob& job) {
    const auto& e = job.entry;
    auto plan = engine::load_seed_plan(job.paths.part, e.size, *e.mtime);
    if (!plan) return false;
    // A plan is used once, whatever follows.
    engine::remove_seed_file(job.paths.part);
    auto part = VT_TRY(open_held(job));
    auto runs = engine::runs_to_copy_jobs(engine::subtract_ranges_from_runs(plan->runs, job.held));
    auto copied = copy_reuse_pieces(*plan->basis, part, runs, job);
    if (!copied)
        return fail(
            std::move(copied).error().context("cannot copy into " + path_text(job.paths.part)));
    for (const auto& r : runs) {
        if (r.len > 0) job.held = engine::add_range(job.held, r.at, r.at + r.len);
    }
    VT_TRY(save_record(job, part));
    return true;
}

Result<void> prepare(DownloadJob& job) {
    const auto& e = job.entry;
    VT_TRY(create_target_folder(e));
    if (e.mtime && VT_TRY(apply_reuse_plan(job))) return {};
    VT_TRY(open_held(job));
    return {};
}

Request content_request(const Lanes& lanes, const DownloadJob& job, const Piece& p) {
    Request r = ticket_request(lanes.client, "GET", "content", lanes.secret, kContentTimeout);
    if (!job.entry.remote_path.empty()) set_query(r, "path", job.entry.remote_path);
    set_range_header(r, "Range",
                     "bytes=" + std::to_string(p.start) + "-" + std::to_string(p.end - 1));
    return r;
}

// Every gap of [a, b) that no held range covers is one piece, at the back of
// the queue.
bool queue_gaps(Lanes& lanes, size_t job, uint64_t a, uint64_t b) {
    RangeList gaps{{a, b}};
    for (const auto& h : lanes.jobs[job]->held) gaps = engine::remove_range(gaps, h.start, h.end);
    for (const auto& g : gaps) lanes.queue.push_back({job, g.start, g.end});
    return !gaps.empty();
}

// `allowance`: what the lane has taken from the speed limit and not read
// yet, carried from piece to piece.
Result<void> download_piece(Lanes& lanes, const Piece& p, uint64_t& allowance) {
    DownloadJob& job = *lanes.jobs[p.job];
    const auto& host = lanes.client.host;
    auto waited = VT_TRY(send_waiting(
        lanes.client, [&] { return content_request(lanes, job, p); }, WaitRule{true}, lanes.pacer,
        &lanes.stop));
    if (!waited) {
        // Stopped while the server asked to wait: the piece stays to fetch.
        lanes.cut_short = true;
        return {};
    }
    Answer& answer = *waited;
    if (answer.status() == 206) {
        VT_TRY(check_content_range(host, answer.header("Content-Range"), p.start, p.end,
                                   job.entry.size));
    } else if (p.start != 0 || p.end != job.entry.size) {
        return fail(host + " sent the whole file when part of it was asked for");
    }

    auto part = engine::open_existing_no_follow(job.paths.part);
    if (!part)
        return fail(std::move(part).error().context("cannot write " + path_text(job.paths.part)));
    std::vector<uint8_t> buffer(kPieceBuffer);
    // The piece is hashed a buffer at a time, each buffer ending on a chunk
    // of the file's tree, unless it is the whole file: that is only ever
    // recorded when it arrives whole, and then no record is kept.
    const bool hashing = job.hashed() && !(p.start == 0 && p.end == job.entry.size);
    PieceTree tree(job.entry.size, job.block());
    uint64_t filled_from = p.start;
    size_t filled = 0;
    size_t room = kPieceBuffer - p.start % treehash::kChunkLen;
    uint64_t position = p.start;
    const auto deadline = Clock::now() + answer.timeout();
    bool stopped = false;
    for (;;) {
        if (lanes.stop.load()) {
            stopped = true;
            break;
        }
        // Under a limit the bytes are taken before they are read, a little
        // at a time: what arrives never runs ahead of the limit by more than
        // each lane's last grant, however long the lanes waited.
        size_t want = room - filled;
        if (lanes.limit != nullptr) {
            if (allowance == 0) {
                allowance = lanes.limit->grant();
                lanes.limit->take(allowance, &lanes.stop);
                continue;
            }
            want = std::min<uint64_t>(want, allowance);
        }
        // Short waits, so a stop is seen while the body is slow to come.
        auto now = Clock::now();
        auto n = answer.read_some(std::span(buffer).subspan(filled, want),
                                  std::min(deadline, now + kStopCheck));
        if (!n) {
            if (n.error().find_detail<TimedOut>() != nullptr && Clock::now() < deadline) continue;
            return fail(
                Error("the download from " + host + " broke off").caused_by(std::move(n).error()));
        }
        if (*n == 0) {
            if (position == p.end) break;
            return fail("the download from " + host + " broke off");
        }
        if (position + *n > p.end) return fail(host + " sent more than was asked for");
        auto written = part->write_all_at(position, std::span(buffer).subspan(filled, *n));
        if (!written)
            return fail(
                std::move(written).error().context("cannot write " + path_text(job.paths.part)));
        filled += *n;
        position += *n;
        if (filled == room) {
            if (hashing) tree.add(filled_from, std::span(buffer).first(filled));
            filled_from = position;
            filled = 0;
            room = kPieceBuffer;
        }
        if (lanes.limit != nullptr) allowance -= *n;
        uint64_t total = lanes.counter.fetch_add(*n) + *n;
        if (lanes.progress) lanes.progress(total);
    }
    if (stopped && position < p.end) lanes.cut_short = true;
    if (position == p.start) return {};
    if (hashing && filled > 0) tree.add(filled_from, std::span(buffer).first(filled));

    bool complete = false;
    {
        std::lock_guard lock(job.mutex);
        job.held = engine::add_range(job.held, p.start, position);
        if (hashing) tree.merge_into(*job.tree);
        complete = engine::ranges_total(job.held) == job.entry.size;
        if (!complete) VT_TRY(save_record(job, *part));
    }
    part->close();
    if (complete) VT_TRY(finish_download_file(job));
    return {};
}

Result<DownloadEnd> download_files(const HttpsClient& client, std::string_view secret,
                                   std::vector<DownloadEntry>& entries, uint64_t lane_count,
                                   const std::atomic<bool>& stop, const ByteProgress& progress,
                                   const Pacer& pacer, RateLimit* limit,
                                   std::vector<std::unique_ptr<DownloadJob>>& jobs) {
    for (auto& entry : entries) {
        if (entry.size == 0) {
            VT_TRY(create_target_folder(entry));
            VT_TRY(create_empty(entry));
            continue;
        }
        auto job = std::make_unique<DownloadJob>();
        job->paths = VT_TRY(resume_file_path(entry.target));
        job->tree = std::make_unique<treehash::TreeHash>(entry.size);
        job->tree->tree.block = engine::resume_block_size(entry.size);
        job->entry = std::move(entry);
        jobs.push_back(std::move(job));
        VT_TRY(prepare(*jobs.back()));
    }

    uint64_t lanes_n = std::max<uint64_t>(lane_count, 1);
    uint64_t total = 0;
    for (const auto& j : jobs) {
        if (__builtin_add_overflow(total, j->entry.size, &total)) {
            return fail("the files to download add up to more than 64 bits");
        }
    }
    const uint64_t unit = download_unit(total, lanes_n);

    Lanes lanes{client, secret, stop, progress, pacer, limit, jobs};
    uint64_t held_total = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        auto& job = *jobs[i];
        held_total += engine::ranges_total(job.held);
        bool any = false;
        for (uint64_t a = 0; a < job.entry.size; a += unit)
            any = queue_gaps(lanes, i, a, std::min(job.entry.size, a + unit)) || any;
        if (!any) VT_TRY(finish_download_file(job));
    }

    if (progress) progress(held_total);
    lanes.counter = held_total;
    run_threads(lanes_n, lanes.slot, [&] {
        uint64_t allowance = 0;
        run_queue(
            lanes.slot, &stop,
            [&]() -> std::optional<Piece> {
                std::lock_guard lock(lanes.queue_mutex);
                if (lanes.queue.empty()) return std::nullopt;
                Piece p = lanes.queue.front();
                lanes.queue.pop_front();
                return p;
            },
            [&](const Piece& p) { return download_piece(lanes, p, allowance); });
    });
    if (auto e = lanes.slot.take()) return fail(std::move(*e));

    DownloadEnd end;
    end.bytes = lanes.counter.load() - held_total;
    bool queue_empty;
    {
        std::lock_guard lock(lanes.queue_mutex);
        queue_empty = lanes.queue.empty();
    }
    if (queue_empty && !lanes.cut_short) {
        VT_TRY(post_done(client, secret));
        end.completed = true;
    }
    return end;
}

}  // namespace

Result<PartPaths> resume_file_path(const fs::path& target) {
    PartPaths p;
    p.part = VT_TRY(engine::part_file_path(target));
    p.resume = p.part;
    p.resume += ".resume";
    return p;
}

uint64_t download_unit(uint64_t total, uint64_t lanes) {
    uint64_t unit = total / (8 * std::max<uint64_t>(lanes, 1));
    return std::clamp<uint64_t>(unit, kMiB, 8 * kMiB);
}

Result<void> post_done(const HttpsClient& client, std::string_view secret) {
    return send_expecting_json(client,
                               ticket_request(client, "POST", "done", secret, kDoneTimeout));
}

Result<DownloadEnd> ticket_download(const HttpsClient& client, std::string_view secret,
                                    std::vector<DownloadEntry> entries, uint64_t lane_count,
                                    const std::atomic<bool>& stop, const ByteProgress& progress,
                                    const Pacer& pacer, RateLimit* limit) {
    VT_TRY(check_entry_paths(entries));
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    auto ended =
        download_files(client, secret, entries, lane_count, stop, progress, pacer, limit, jobs);
    if (!ended && no_space(ended.error())) remove_unfinished(jobs);
    return ended;
}

}  // namespace vantoro::receive
