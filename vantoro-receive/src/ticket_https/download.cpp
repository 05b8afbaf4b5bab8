#include "vantoro/receive/ticket_https/download.hpp"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/util/encoding.hpp"
#include "stop_check.hpp"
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
// must never claim bytes a crash could still take away.
Result<void> save_record(const DownloadJob& job, const engine::platform::File& part) {
    auto flushed = part.sync_data();
    if (!flushed) return fail(std::move(flushed).error().context("cannot write " + path_text(job.paths.part)));
    engine::ResumeState state{1, job.entry.size, job.entry.mtime, job.held};
    std::string text = engine::resume_state_to_json(state);
    return with_context(engine::write_file_atomically(job.paths.resume, as_bytes(text)),
                        "cannot write " + path_text(job.paths.resume));
}

Result<void> finish_download_file(const DownloadJob& job) {
    if (::rename(job.paths.part.c_str(), job.entry.target.c_str()) != 0) {
        return fail_os("cannot move " + path_text(job.paths.part) + " into place", errno);
    }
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

// An empty file: made fresh beside the target and renamed over it, so a
// link at the target is replaced, never written through.
Result<void> create_empty(const DownloadEntry& entry) {
    auto paths = VT_TRY(resume_file_path(entry.target));
    auto fresh = engine::create_part_file(paths.part);
    if (!fresh) return fail(std::move(fresh).error().context("cannot write " + path_text(entry.target)));
    fresh->close();
    if (::rename(paths.part.c_str(), entry.target.c_str()) != 0) {
        return fail_os("cannot write " + path_text(entry.target), errno);
    }
    return {};
}

// Copies the runs of a reuse plan from the old file into the part file on
// up to four threads, 4 MiB at a time.
Result<void> copy_reuse_pieces(const engine::platform::File& from, const engine::platform::File& to,
                               const std::vector<engine::Reuse>& jobs) {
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
                return to.write_all_at(p.at, span);
            });
    });
    if (auto e = slot.take()) return fail(std::move(*e));
    return {};
}

// The record's ranges when it still describes this part file.
RangeList held_ranges(const DownloadJob& job) {
    auto state = engine::read_resume_state(job.paths.part, job.paths.resume, job.entry.size,
                                           job.entry.mtime, true);
    return state ? state->ranges : RangeList{};
}

Result<void> apply_reuse_plan(DownloadJob& job) {
    const auto& e = job.entry;
    auto plan = engine::load_seed_plan(job.paths.part, e.size, *e.mtime);
    if (!plan) return {};
    // A plan is used once, whatever follows.
    engine::remove_seed_file(job.paths.part);
    RangeList held = held_ranges(job);
    auto opened = engine::open_part_file(job.paths.part, !held.empty());
    if (!opened) return fail(std::move(opened).error().context("cannot create " + path_text(job.paths.part)));
    if (!opened->kept) held.clear();
    VT_TRY_CTX(opened->file.set_len(e.size), "cannot size " + path_text(job.paths.part));
    auto runs = engine::runs_to_copy_jobs(engine::subtract_ranges_from_runs(plan->runs, held));
    auto copied = copy_reuse_pieces(*plan->basis, opened->file, runs);
    if (!copied) return fail(std::move(copied).error().context("cannot copy into " + path_text(job.paths.part)));
    for (const auto& r : runs) {
        if (r.len > 0) held = engine::add_range(held, r.at, r.at + r.len);
    }
    job.held = std::move(held);
    return save_record(job, opened->file);
}

Result<void> prepare(DownloadJob& job) {
    const auto& e = job.entry;
    VT_TRY(create_folder(job.paths.part.parent_path()));
    if (e.mtime) VT_TRY(apply_reuse_plan(job));
    job.held = held_ranges(job);
    auto opened = engine::open_part_file(job.paths.part, !job.held.empty());
    if (!opened) return fail(std::move(opened).error().context("cannot create " + path_text(job.paths.part)));
    if (!opened->kept) job.held.clear();
    VT_TRY_CTX(opened->file.set_len(e.size), "cannot size " + path_text(job.paths.part));
    return {};
}

Request content_request(const Lanes& lanes, const DownloadJob& job, const Piece& p) {
    Request r = ticket_request(lanes.client, "GET", "content", lanes.secret, kContentTimeout);
    if (!job.entry.remote_path.empty()) set_query(r, "path", job.entry.remote_path);
    set_range_header(r, "Range",
                     "bytes=" + std::to_string(p.start) + "-" + std::to_string(p.end - 1));
    return r;
}

// Whether a 206's Content-Range is exactly the range asked for.
bool range_matches(const std::optional<std::string>& header, const Piece& p, uint64_t size) {
    if (!header) return false;
    std::string want = "bytes " + std::to_string(p.start) + "-" + std::to_string(p.end - 1) + "/";
    return *header == want + std::to_string(size) || *header == want + "*";
}

Result<void> download_piece(Lanes& lanes, const Piece& p) {
    DownloadJob& job = *lanes.jobs[p.job];
    const auto& host = lanes.client.host;
    auto answer = VT_TRY(send_waiting(
        lanes.client, [&] { return content_request(lanes, job, p); }, WaitRule{true},
        lanes.pacer, &lanes.stop));
    if (answer.status() == 206) {
        if (!range_matches(answer.header("Content-Range"), p, job.entry.size)) {
            return fail(host + " did not send the range asked for");
        }
    } else if (p.start != 0 || p.end != job.entry.size) {
        return fail(host + " sent the whole file when part of it was asked for");
    }

    auto part = engine::open_existing_no_follow(job.paths.part);
    if (!part) return fail(std::move(part).error().context("cannot write " + path_text(job.paths.part)));
    std::vector<uint8_t> buffer(kPieceBuffer);
    uint64_t position = p.start;
    const auto deadline = Clock::now() + answer.timeout();
    bool stopped = false;
    for (;;) {
        if (lanes.stop.load()) {
            stopped = true;
            break;
        }
        // Short waits, so a stop is seen while the body is slow to come.
        auto now = Clock::now();
        auto n = answer.read_some(buffer, std::min(deadline, now + kStopCheck));
        if (!n) {
            if (n.error().find_detail<TimedOut>() != nullptr && Clock::now() < deadline) continue;
            return fail(Error("the download from " + host + " broke off").caused_by(std::move(n).error()));
        }
        if (*n == 0) {
            if (position == p.end) break;
            return fail("the download from " + host + " broke off");
        }
        if (position + *n > p.end) return fail(host + " sent more than was asked for");
        auto written = part->write_all_at(position, std::span(buffer).first(*n));
        if (!written) return fail(std::move(written).error().context("cannot write " + path_text(job.paths.part)));
        position += *n;
        if (lanes.limit != nullptr) lanes.limit->take(*n, &lanes.stop);
        uint64_t total = lanes.counter.fetch_add(*n) + *n;
        if (lanes.progress) lanes.progress(total);
    }
    if (stopped && position < p.end) lanes.cut_short = true;
    if (position == p.start) return {};

    bool complete = false;
    {
        std::lock_guard lock(job.mutex);
        job.held = engine::add_range(job.held, p.start, position);
        complete = engine::ranges_total(job.held) == job.entry.size;
        if (!complete) VT_TRY(save_record(job, *part));
    }
    part->close();
    if (complete) VT_TRY(finish_download_file(job));
    return {};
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
    return send_expecting_json(client, ticket_request(client, "POST", "done", secret, kDoneTimeout));
}

Result<DownloadEnd> ticket_download(const HttpsClient& client, std::string_view secret,
                                    std::vector<DownloadEntry> entries, uint64_t lane_count,
                                    const std::atomic<bool>& stop, const ByteProgress& progress,
                                    const Pacer& pacer, RateLimit* limit) {
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    for (auto& entry : entries) {
        if (entry.size == 0) {
            VT_TRY(create_folder(entry.target.parent_path()));
            VT_TRY(create_empty(entry));
            continue;
        }
        auto job = std::make_unique<DownloadJob>();
        job->paths = VT_TRY(resume_file_path(entry.target));
        job->entry = std::move(entry);
        VT_TRY(prepare(*job));
        jobs.push_back(std::move(job));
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
        const auto& job = *jobs[i];
        held_total += engine::ranges_total(job.held);
        bool any = false;
        for (uint64_t a = 0; a < job.entry.size; a += unit) {
            uint64_t b = std::min(job.entry.size, a + unit);
            // Every gap of the unit that no held range covers is one piece.
            RangeList gaps{{a, b}};
            for (const auto& h : job.held) gaps = engine::remove_range(gaps, h.start, h.end);
            for (const auto& g : gaps) {
                lanes.queue.push_back({i, g.start, g.end});
                any = true;
            }
        }
        if (!any) VT_TRY(finish_download_file(job));
    }

    if (progress) progress(held_total);
    lanes.counter = held_total;
    run_threads(lanes_n, lanes.slot, [&] {
        run_queue(
            lanes.slot, &stop,
            [&]() -> std::optional<Piece> {
                std::lock_guard lock(lanes.queue_mutex);
                if (lanes.queue.empty()) return std::nullopt;
                Piece p = lanes.queue.front();
                lanes.queue.pop_front();
                return p;
            },
            [&](const Piece& p) { return download_piece(lanes, p); });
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

}  // namespace vantoro::receive
