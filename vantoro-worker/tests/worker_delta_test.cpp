// The worker program making a changed file's transfer a delta before the
// wire route runs: the server's chunk list and a reuse plan for a download,
// the seed exchange for an upload, the step lines, and the kept list.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/worker/contract/chunk_list_store.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBig = 16u << 20;

std::vector<uint8_t> changed(std::vector<uint8_t> base) {
    for (size_t at : {size_t{2u << 20} + 5000, size_t{13u << 20} + 7000})
        for (size_t i = 0; i < 400; ++i) base[at + i] ^= 0xa5;
    return base;
}

uint64_t reused_line(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.starts_with("vantoro-reused: ")) return std::stoull(l.substr(16));
    return 0;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

struct stat stat_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

uint64_t run_bytes(const std::vector<engine::Reuse>& runs) {
    uint64_t sum = 0;
    for (const auto& r : runs) sum += r.len;
    return sum;
}

// The plan the preparation leaves beside the part file: the server's file
// (its size and time, whole seconds as the listing states them), the old
// copy as it lay on disk, and runs adding up to the reused count.
// `old` is the old copy's state before the worker ran.
void expect_plan_of(const std::optional<engine::Plan>& plan, const fs::path& served,
                    const fs::path& old_copy, const struct stat& old, uint64_t reused) {
    ASSERT_TRUE(plan) << "no plan beside the part file";
    EXPECT_EQ(plan->v, 1u);
    EXPECT_EQ(plan->size, fs::file_size(served));
    EXPECT_EQ(plan->mtime, stat_of(served).st_mtim.tv_sec);
    EXPECT_EQ(plan->basis, old_copy);
    EXPECT_EQ(plan->basis_size, static_cast<uint64_t>(old.st_size));
    EXPECT_EQ(plan->basis_changed, static_cast<uint64_t>(old.st_mtim.tv_sec) * 1'000'000'000u +
                                       static_cast<uint64_t>(old.st_mtim.tv_nsec));
    EXPECT_FALSE(plan->runs.empty());
    EXPECT_EQ(run_bytes(plan->runs), reused);
}

void expect_no_side_files(const fs::path& part) {
    EXPECT_FALSE(fs::exists(part)) << part;
    EXPECT_FALSE(fs::exists(engine::seed_path(part))) << part;
    EXPECT_FALSE(fs::exists(fs::path(part.string() + ".resume"))) << part;
}

// Where a download lands (dir/down), an older copy of the file it serves
// (dir/data.bin, changed in two places); the served file's path.
fs::path place_changed_download(const fs::path& dir, uint64_t seed) {
    const auto old_bytes = ts::random_bytes(kBig, seed);
    ts::write_file(dir / "data.bin", changed(old_bytes));
    fs::create_directories(dir / "down");
    ts::write_file(dir / "down" / "data.bin", old_bytes);
    return dir / "data.bin";
}

// A job on the ticket whose chunk lists are kept in dir/lists.
WorkerJob delta_job(const testserver::TransferTicket& ticket, const char* transport,
                    const fs::path& local, const fs::path& dir) {
    WorkerJob job;
    job.ticket = ticket.link();
    job.transport = transport;
    job.local = local.string();
    job.lists = (dir / "lists").string();
    return job;
}

WorkerServerOptions with_delta() {
    WorkerServerOptions o;
    o.capabilities = {"delta"};
    return o;
}

TEST(WorkerDelta, DownloadOverTheWireRouteCopiesWhatItHasAndKeepsTheList) {
    auto server = must_start(with_delta());
    ASSERT_TRUE(server);
    testserver::TicketApi api(server->https());
    ts::ScratchDir dir;
    const fs::path served = place_changed_download(dir.path(), 21);

    TransferSpec spec;
    spec.path = served;
    const auto ticket = server->issue(spec);
    api.admit({ticket.secret_text, false, served});
    const WorkerJob job = delta_job(ticket, "udp", dir / "down", dir.path());

    const WorkerRun run = run_job(*server, job, dir / "home");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    const auto lines = vantoro_lines(run.err);
    const uint64_t reused = reused_line(lines);
    EXPECT_GT(reused, kBig * 9 / 10) << run.err;
    EXPECT_LT(reused, kBig);
    EXPECT_EQ(o.reused_bytes, reused);
    EXPECT_EQ(lines.at(0), "vantoro-step: server 0 0");
    EXPECT_EQ(count(lines, "vantoro-step: none"), 1u);
    EXPECT_EQ(ts::b3sum(dir / "down" / "data.bin"), ts::b3sum(served));
    // Only what the plan could not copy came over the wire.
    std::vector<testserver::TransferResult> results;
    ASSERT_TRUE(
        test_time::eventually([&] { return !(results = server->results(ticket)).empty(); }));
    ASSERT_TRUE(results.back().udp && results.back().udp->sent);
    const auto& sent = *results.back().udp->sent;
    EXPECT_LE(sent.wire_bytes, kBig / 4)
        << sent.sent << " " << sent.bytes_done << " " << o.resumed_bytes;
    EXPECT_TRUE(load_chunk_list(*job.lists, dir / "down" / "data.bin"));

    // The next run compares through the kept list: one compare line, and
    // the whole file is found in place.
    const WorkerRun next = run_job(*server, job, dir / "home");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const auto next_lines = vantoro_lines(next.err);
    EXPECT_EQ(count(next_lines, "vantoro-step: compare 16777216 16777216"), 1u) << next.err;
    EXPECT_EQ(reused_line(next_lines), kBig);
}

// The wire route's receiver copies from the plan while the rest arrives and
// leaves it in place until the file is whole: a receive cut off midway
// carries on under the same plan, and nothing of it is left at the end.
TEST(WorkerDelta, OverTheWireRouteThePlanOutlivesACutOffReceive) {
    auto server = must_start(with_delta());
    ASSERT_TRUE(server);
    testserver::TicketApi api(server->https());
    ts::ScratchDir dir;
    const fs::path served = place_changed_download(dir.path(), 25);
    const fs::path old_copy = dir / "down" / "data.bin";
    const fs::path part = engine::part_file_path(old_copy).value();
    const fs::path seed = engine::seed_path(part);
    const int64_t mtime = stat_of(served).st_mtim.tv_sec;

    // Slow enough that the rest (a few chunks, some hundred KiB) is still
    // arriving when a resume record (one each 2 s) holds what the plan copied.
    TransferSpec slow;
    slow.path = served;
    slow.max_rate = 30'000;
    const auto first_ticket = server->issue(slow);
    api.admit({first_ticket.secret_text, false, served});
    WorkerJob job = delta_job(first_ticket, "udp", dir / "down", dir.path());

    // A missing seed reads as empty text.
    auto seed_text = [&] {
        const auto bytes = ts::read_file(seed);
        return std::string(bytes.begin(), bytes.end());
    };
    std::optional<std::string> plan_after_preparing, plan_while_receiving;
    WorkerCall call;
    call.input = worker_job_to_json(job);
    call.env = server->env(dir / "home");
    call.kill_when = [&](const std::string& err) {
        if (!plan_after_preparing && err.find("vantoro-reused: ") != std::string::npos)
            plan_after_preparing = seed_text();
        auto held = engine::load_resume_state(part, kBig, mtime);
        if (!plan_after_preparing || !held || held->empty()) return false;
        plan_while_receiving = seed_text();
        return true;
    };
    const WorkerRun cut = run_worker(call);
    ASSERT_EQ(cut.signal, SIGKILL) << cut.err;
    const uint64_t reused = reused_line(vantoro_lines(cut.err));
    EXPECT_GT(reused, kBig * 9 / 10) << cut.err;
    ASSERT_TRUE(plan_after_preparing && !plan_after_preparing->empty());
    expect_plan_of(engine::read_seed_plan(part, kBig, mtime), served, old_copy, stat_of(old_copy),
                   reused);
    // Untouched while the receiver worked from it, and after it was cut off.
    EXPECT_EQ(plan_while_receiving, plan_after_preparing);
    EXPECT_EQ(seed_text(), *plan_after_preparing);

    // The next run keeps the plan of the receive under way: the reused count
    // is the plan's, and the old copy is not read again.
    TransferSpec whole;
    whole.path = served;
    const auto next_ticket = server->issue(whole);
    api.admit({next_ticket.secret_text, false, served});
    job.ticket = next_ticket.link();
    const WorkerRun next = run_job(*server, job, dir / "home");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const auto lines = vantoro_lines(next.err);
    EXPECT_EQ(reused_line(lines), reused) << next.err;
    EXPECT_FALSE(has_line(lines, "vantoro-step: compare")) << next.err;
    EXPECT_EQ(ts::b3sum(old_copy), ts::b3sum(served));
    expect_no_side_files(part);
}

TEST(WorkerDelta, UploadOverTheWireRouteSendsOnlyTheRest) {
    auto server = must_start(with_delta());
    ASSERT_TRUE(server);
    testserver::TicketApi api(server->https());
    ts::ScratchDir dir;
    const auto old_bytes = ts::random_bytes(kBig, 22);
    fs::create_directories(dir / "uploads");
    ts::write_file(dir / "uploads" / "up.bin", old_bytes);
    ts::write_file(dir / "mine.bin", changed(old_bytes));

    TransferSpec spec;
    spec.direction = UdpDirection::Upload;
    spec.path = dir / "uploads";
    spec.name = "up.bin";
    const auto ticket = server->issue(spec);
    api.admit({ticket.secret_text, true, dir / "uploads", "up.bin"});
    const WorkerJob job = delta_job(ticket, "udp", dir / "mine.bin", dir.path());

    const WorkerRun run = run_job(*server, job, dir / "home");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    const auto lines = vantoro_lines(run.err);
    const uint64_t reused = reused_line(lines);
    EXPECT_GT(reused, kBig * 9 / 10) << run.err;
    EXPECT_EQ(o.reused_bytes, reused);
    EXPECT_EQ(lines.at(0), "vantoro-step: server 0 0");
    EXPECT_EQ(ts::b3sum(dir / "uploads" / "up.bin"), ts::b3sum(dir / "mine.bin"));
    std::vector<testserver::TransferResult> results;
    ASSERT_TRUE(
        test_time::eventually([&] { return !(results = server->results(ticket)).empty(); }));
    ASSERT_TRUE(results.back().udp && results.back().udp->received);
    // The server found the seeded runs in place (whole blocks of them).
    EXPECT_GT(results.back().udp->received->start_bytes, kBig * 9 / 10) << run.err;
    EXPECT_LE(results.back().udp->received->start_bytes, reused);
    EXPECT_TRUE(load_chunk_list(*job.lists, dir / "mine.bin"));
}

TEST(WorkerDelta, OverHttpsOnlyTheRestMovesBothWays) {
    WorkerServerOptions options;
    options.capabilities = {"ticket-https", "delta"};
    options.ticket_api = true;
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;

    // Down: the old copy lies where the file lands.
    const fs::path served = place_changed_download(dir.path(), 23);
    TransferSpec down;
    down.path = served;
    const auto dt = server->issue(down);
    // What lay beside the part file when the route listed the ticket's files
    // (the preparation is over by then) and when it asked for content (the
    // plan applied by then).
    const fs::path part = engine::part_file_path(dir / "down" / "data.bin").value();
    const int64_t mtime = stat_of(served).st_mtim.tv_sec;
    const struct stat old_down_stat = stat_of(dir / "down" / "data.bin");
    struct Seen {
        std::mutex mu;
        bool listed = false, fetched = false;
        std::optional<engine::Plan> plan_when_listed;
        bool seed_when_fetched = true;
        std::optional<engine::RangeList> held_when_fetched;
    };
    auto seen = std::make_shared<Seen>();
    server->https().watch([seen, part, mtime](const testserver::ReceivedRequest& r) {
        std::lock_guard lk(seen->mu);
        if (r.path == "/api/v1/transfers/ticket/files" && !seen->listed) {
            seen->listed = true;
            seen->plan_when_listed = engine::read_seed_plan(part, kBig, mtime);
        }
        if (r.path == "/api/v1/transfers/ticket/content" && !seen->fetched) {
            seen->fetched = true;
            seen->seed_when_fetched = fs::exists(engine::seed_path(part));
            seen->held_when_fetched = engine::load_resume_state(part, kBig, mtime);
        }
    });
    const WorkerJob get = delta_job(dt, "https", dir / "down", dir.path());
    const WorkerRun got = run_job(*server, get, dir / "home");
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const auto got_lines = vantoro_lines(got.err);
    const uint64_t reused_down = reused_line(got_lines);
    EXPECT_GT(reused_down, kBig * 9 / 10) << got.err;
    EXPECT_LT(reused_down, kBig);
    EXPECT_EQ(outcome_of(got.out).reused_bytes, reused_down);
    EXPECT_TRUE(has_line(got_lines, "vantoro-route: https")) << got.err;
    EXPECT_EQ(ts::b3sum(dir / "down" / "data.bin"), ts::b3sum(served));
    // Only what the plan could not copy was fetched.
    EXPECT_EQ(server->api().content_bytes(dt.secret_text), kBig - reused_down);
    {
        std::lock_guard lk(seen->mu);
        ASSERT_TRUE(seen->listed && seen->fetched);
        expect_plan_of(seen->plan_when_listed, served, dir / "down" / "data.bin", old_down_stat,
                       reused_down);
        // The plan is used once: gone before the first fetch, its runs by
        // then copied and held in the resume record. The record vouches
        // only for whole blocks it could hash, so the 1 MiB blocks that each
        // of the two changes touches (two where a change sits near a block's
        // edge) are left for the fetch to bring again after a stop.
        EXPECT_FALSE(seen->seed_when_fetched);
        ASSERT_TRUE(seen->held_when_fetched);
        const uint64_t held = engine::ranges_total(*seen->held_when_fetched);
        EXPECT_EQ(held % (1u << 20), 0u);
        EXPECT_LE(held, reused_down);
        EXPECT_GE(held, kBig - (4u << 20));
    }
    expect_no_side_files(part);

    // Up: the server builds the file from its own copy; only the parts the
    // two changes touch (4 MiB each) are sent.
    const auto old_up = ts::random_bytes(kBig, 24);
    fs::create_directories(dir / "uploads");
    ts::write_file(dir / "uploads" / "up.bin", old_up);
    ts::write_file(dir / "mine.bin", changed(old_up));
    TransferSpec up;
    up.direction = UdpDirection::Upload;
    up.path = dir / "uploads";
    up.name = "up.bin";
    const auto ut = server->issue(up);
    const WorkerJob send = delta_job(ut, "https", dir / "mine.bin", dir.path());
    const WorkerRun sent = run_job(*server, send, dir / "home");
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    const auto sent_lines = vantoro_lines(sent.err);
    const uint64_t reused_up = reused_line(sent_lines);
    EXPECT_GT(reused_up, kBig * 9 / 10) << sent.err;
    EXPECT_EQ(outcome_of(sent.out).reused_bytes, reused_up);
    EXPECT_EQ(ts::b3sum(dir / "uploads" / "up.bin"), ts::b3sum(dir / "mine.bin"));
    const uint64_t parts = server->api().part_bytes(ut.secret_text);
    EXPECT_GT(parts, 0u);
    EXPECT_LE(parts, 2u * (4u << 20)) << sent.err;
    EXPECT_TRUE(load_chunk_list(*send.lists, dir / "mine.bin"));
}

// A delta job that reused nothing: it ended well with no reused line and no
// note, the server counted the whole file (`moved` bytes) and `got` equals
// `want`.
void expect_whole_move(const WorkerRun& run, uint64_t moved, const fs::path& got,
                       const fs::path& want) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(outcome_of(run.out).reused_bytes, 0u);
    EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro-reused: ")) << run.err;
    EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: could not reuse")) << run.err;
    EXPECT_EQ(moved, kBig);
    EXPECT_EQ(ts::b3sum(got), ts::b3sum(want));
}

// A server whose manifest or seed service answers 404 or 405 offers no
// delta: no reused line, no note, and the whole file moves either way.
TEST(WorkerDelta, NoManifestOrSeedServiceMeansTheWholeFileMoves) {
    WorkerServerOptions options;
    options.capabilities = {"ticket-https", "delta"};
    options.ticket_api = true;
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const auto old_up = ts::random_bytes(kBig, 27);
    ts::write_file(dir / "mine.bin", changed(old_up));
    fs::create_directories(dir / "uploads");
    for (const uint16_t status : {404, 405}) {
        SCOPED_TRACE(status);
        const fs::path served = place_changed_download(dir.path(), 26);
        server->api().queue_manifest({status});
        TransferSpec down;
        down.path = served;
        const auto dt = server->issue(down);
        const WorkerRun got =
            run_job(*server, delta_job(dt, "https", dir / "down", dir.path()), dir / "home");
        ASSERT_NO_FATAL_FAILURE(expect_whole_move(got, server->api().content_bytes(dt.secret_text),
                                                  dir / "down" / "data.bin", served));

        ts::write_file(dir / "uploads" / "up.bin", old_up);
        server->https().queue_fault("/api/v1/transfers/ticket/seed",
                                    testserver::Script{.status = status});
        TransferSpec up;
        up.direction = UdpDirection::Upload;
        up.path = dir / "uploads";
        up.name = "up.bin";
        const auto ut = server->issue(up);
        const WorkerRun sent =
            run_job(*server, delta_job(ut, "https", dir / "mine.bin", dir.path()), dir / "home");
        ASSERT_NO_FATAL_FAILURE(expect_whole_move(sent, server->api().part_bytes(ut.secret_text),
                                                  dir / "uploads" / "up.bin", dir / "mine.bin"));
    }
}

}  // namespace
