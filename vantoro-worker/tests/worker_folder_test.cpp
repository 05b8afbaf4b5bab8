// The worker program carrying folders (version-2 tickets) over the test
// server's transfer ports: the trees arrive whole and byte for byte, the
// outcome's hash is that of the packed stream, a try cut short resumes, and
// with the hold marker a folder's clashing files go aside.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/scratch.hpp"
#include "support/tree_checks.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/served_item.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

constexpr int kSmallFiles = 1000;

// Many small files in nested folders, two larger ones, an empty file and an
// empty folder.
void make_tree(const fs::path& top) {
    for (int d = 0; d < 50; ++d) fs::create_directories(top / ("d" + std::to_string(d)) / "x");
    for (int i = 0; i < kSmallFiles; ++i) {
        const fs::path folder = top / ("d" + std::to_string(i % 50)) / (i % 3 ? "" : "x");
        ts::write_file(folder / ("f" + std::to_string(i)),
                       ts::random_bytes(static_cast<size_t>(i * 7919 % 1500), i));
    }
    ts::write_file(top / "large-1.bin", ts::random_bytes(20 * 1024 * 1024 + 17, 1));
    ts::write_file(top / "large-2.bin", ts::random_bytes(3 * 1024 * 1024, 2));
    ts::write_file(top / "empty", {});
    fs::create_directories(top / "hollow" / "deeper");
}

std::vector<std::string> files_below(const fs::path& p) {
    std::vector<std::string> out;
    engine::list_folder_recursive(p, "", out);
    engine::sort_names(out);
    return out;
}

void expect_same_tree(const fs::path& a, const fs::path& b) {
    const auto fa = files_below(a);
    ASSERT_EQ(fa, files_below(b));
    size_t differ = 0;
    for (const auto& f : fa) differ += ts::read_file(a / f) != ts::read_file(b / f);
    EXPECT_EQ(differ, 0u);
    for (const char* large : {"large-1.bin", "large-2.bin"})
        EXPECT_EQ(ts::b3sum(a / large), ts::b3sum(b / large));
    EXPECT_TRUE(fs::is_directory(b / "hollow" / "deeper"));
}

void expect_done(const WorkerRun& run, const std::string& hash) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    EXPECT_TRUE(o.ok) << run.err;
    EXPECT_EQ(o.verified, true);
    EXPECT_EQ(o.blake3, hash);
    EXPECT_FALSE(o.error);
}

// `count` files of `size` random bytes below album/s; the hash of the packed
// stream a download of album carries.
std::string make_album(const fs::path& album, int count, size_t size, const fs::path& scratch) {
    fs::create_directories(album / "s");
    for (int i = 0; i < count; ++i)
        ts::write_file(album / "s" / std::to_string(i), ts::random_bytes(size, i));
    return ts::packed_b3sum(testserver::served_folder_list(album).value(), scratch);
}

void expect_same_files(const fs::path& a, const fs::path& b) {
    ASSERT_EQ(files_below(a), files_below(b));
    for (const auto& f : files_below(a)) ASSERT_EQ(ts::read_file(a / f), ts::read_file(b / f)) << f;
}

TEST(WorkerFolder, FoldersMoveBothWaysOverLanesAndStreams) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "photos";
    make_tree(served);
    fs::create_directories(dir / "uploads");
    // A download's top level is the folder's entries; an upload's is the chosen folder.
    const std::string down_hash =
        ts::packed_b3sum(testserver::served_folder_list(served).value(), dir / "packed");
    const std::string up_hash =
        ts::packed_b3sum(engine::build_tree_index({served}, "photos", {}).value(), dir / "packed");

    for (const std::string transport : {"udp", "tcp", "auto"}) {
        SCOPED_TRACE(transport);
        TransferSpec down;
        down.path = served;
        const auto dt = server->issue(down);
        EXPECT_EQ(dt.version, 2);
        WorkerJob job;
        job.ticket = dt.link();
        job.transport = transport;
        job.lanes = 4;
        job.local = (dir / ("down-" + transport)).string();
        const WorkerRun got = run_job(*server, job, dir / ("home-d-" + transport));
        expect_done(got, down_hash);
        expect_same_tree(served, dir / ("down-" + transport) / "photos");
        const auto lines = vantoro_lines(got.err);
        ASSERT_GE(lines.size(), 3u) << got.err;
        EXPECT_EQ(lines[0], "vantoro: looking up 127.0.0.1");
        EXPECT_EQ(lines[1], "vantoro-lanes: 4 ");
        if (transport == "auto") {
            EXPECT_TRUE(lines[2].starts_with("vantoro: connecting to 127.0.0.1:")) << lines[2];
        } else {
            EXPECT_EQ(lines[2], "vantoro-route: " + transport);
        }

        WorkerJob send;
        send.ticket = server->folder_upload_ticket(dir / "uploads", "up-" + transport);
        send.transport = transport;
        send.lanes = 4;
        send.local = served.string();
        send.items = {served.string()};
        const WorkerRun sent = run_job(*server, send, dir / ("home-u-" + transport));
        expect_done(sent, up_hash);
        expect_same_tree(served, dir / "uploads" / ("up-" + transport) / "photos");
    }
}

// Automatic mode with the UDP port silent and no HTTPS route offered: both
// ways the session moves to TCP streams and the trees arrive whole.
TEST(WorkerFolder, AutomaticFoldersMoveOverStreamsWhenUdpIsSilent) {
    WorkerServerOptions options;
    options.udp_silent = true;
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "photos";
    make_tree(served);
    fs::create_directories(dir / "uploads");

    TransferSpec down;
    down.path = served;
    WorkerJob job;
    job.ticket = server->issue(down).link();
    job.local = (dir / "down").string();
    const WorkerRun got = run_job(*server, job, dir / "home-d");
    expect_done(got,
                ts::packed_b3sum(testserver::served_folder_list(served).value(), dir / "packed"));
    expect_same_tree(served, dir / "down" / "photos");
    auto lines = vantoro_lines(got.err);
    EXPECT_TRUE(has_line(lines, "vantoro: Vantoro (UDP) did not get through (")) << got.err;
    EXPECT_TRUE(has_line(lines, "vantoro: connected over Vantoro (TCP)")) << got.err;

    WorkerJob send;
    send.ticket = server->folder_upload_ticket(dir / "uploads", "sent");
    send.local = served.string();
    send.items = {served.string()};
    const WorkerRun sent = run_job(*server, send, dir / "home-u");
    expect_done(sent, ts::packed_b3sum(engine::build_tree_index({served}, "photos", {}).value(),
                                       dir / "packed"));
    expect_same_tree(served, dir / "uploads" / "sent" / "photos");
    lines = vantoro_lines(sent.err);
    EXPECT_TRUE(has_line(lines, "vantoro: Vantoro (UDP) did not get through (")) << sent.err;
    EXPECT_TRUE(has_line(lines, "vantoro: connected over Vantoro (TCP)")) << sent.err;
}

TEST(WorkerFolder, AFolderTryCutShortResumesWhatArrived) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "album";
    const std::string hash = make_album(served, 40, 200'000, dir / "packed");
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = served;
        spec.fault = std::make_shared<testserver::SessionFault>(3 * 1024 * 1024);
        WorkerJob job;
        job.ticket = server->issue(spec).link();
        job.transport = transport;
        job.local = (dir / ("down-" + transport)).string();
        const WorkerRun run = run_job(*server, job, dir / ("home-" + transport));
        expect_done(run, hash);
        const Outcome o = outcome_of(run.out);
        EXPECT_GT(o.resumed_bytes, 0u) << run.err;
        EXPECT_LT(o.resumed_bytes, o.bytes);
        EXPECT_TRUE(has_line(vantoro_lines(run.err), "vantoro: try 1 stopped (")) << run.err;
        expect_same_files(served, fs::path(job.local) / "album");
    }
}

// A folder download over lanes killed once a checkpoint kept its record
// continues from what that record holds and arrives whole.
TEST(WorkerFolder, AKilledFolderDownloadContinuesFromItsCheckpoint) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "album";
    const std::string hash = make_album(served, 12, 4'000'000, dir / "packed");
    TransferSpec spec;
    spec.path = served;
    spec.max_rate = 8'000'000;
    WorkerJob job;
    job.ticket = server->issue(spec).link();
    job.transport = "udp";
    job.local = (dir / "down").string();
    const fs::path record = dir / "down" / "album" / ".vantoro-part.resume";

    WorkerCall first;
    first.input = worker_job_to_json(job);
    first.env = server->env(dir / "home");
    // Killed once a checkpoint claims file bytes, not only the index's.
    first.kill_when = [&](const std::string&) {
        const auto bytes = ts::read_file(record);  // none while there is no record
        auto kept = engine::parse_tree_resume(std::string(bytes.begin(), bytes.end()));
        return kept && !kept->ranges.empty() && kept->ranges.back().end > kept->index_len;
    };
    const WorkerRun killed = run_worker(first);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;

    // The server still holds the killed session for a while: the job goes
    // on with a fresh link to the same folder.
    job.ticket = server->issue(spec).link();
    job.continuing = true;
    const WorkerRun again = run_job(*server, job, dir / "home");
    expect_done(again, hash);
    EXPECT_GT(outcome_of(again.out).resumed_bytes, 0u) << again.err;
    expect_same_files(served, dir / "down" / "album");
}

// What cannot be sent or taken fails the same way on every try: the run
// ends at once in its own words, without a retry note or a pause.
TEST(WorkerFolder, RefusalsOnThisSideEndAtOnce) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    fs::create_directories(dir / "uploads");
    ts::write_text(dir / "a" / "same", "a");
    ts::write_text(dir / "b" / "same", "b");
    ts::write_text(dir / "back\\slash", "x");
    fs::create_symlink(dir / "a", dir / "link");
    ts::write_text(dir / "one.txt", "one file");
    struct Case {
        std::vector<std::string> items;  // an upload; none: a folder download of one file
        std::string error;
    };
    const Case cases[] = {
        {{(dir / "link").string()},
         (dir / "link").string() + " is a symlink; copy the target by name"},
        {{(dir / "a" / "same").string(), (dir / "b" / "same").string()},
         "duplicate name same in the transfer"},
        {{(dir / "back\\slash").string()},
         "cannot send " + (dir / "back\\slash").string() +
             ": its name holds \"\\\" or \":\", which the receiving side refuses; rename it first"},
        {{}, "the server sent one file where a set of files was expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        WorkerJob job;
        job.transport = "udp";
        if (c.items.empty()) {
            TransferSpec spec;
            spec.path = dir / "one.txt";
            spec.version = 2;
            job.ticket = server->issue(spec).link();
            job.local = (dir / "down").string();
        } else {
            job.ticket = server->folder_upload_ticket(dir / "uploads", "sent");
            job.local = c.items.front();
            job.items = c.items;
        }
        const WorkerRun run = run_job(*server, job, dir / "home");
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const Outcome o = outcome_of(run.out);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error) << run.err;
        EXPECT_FALSE(o.no_answer);
        EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: try ")) << run.err;
    }
}

// An index that cannot be taken here (a name both a file and a folder, in
// either order) is refused before anything of it is made, and the run ends
// at once in that one sentence: the server would send it again on every try.
TEST(WorkerFolder, AnIndexThatCannotBeTakenEndsAtOnceInOneSentence) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const char* orders[] = {R"([{"p":"a","s":3},{"p":"a/b","s":3}])",
                            R"([{"p":"a/b","s":3},{"p":"a","s":3}])"};
    int n = 0;
    for (const char* entries : orders) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(std::string(entries) + " over " + transport);
            const std::string index =
                R"({"v":1,"name":"t","entries":)" + std::string(entries) + "}\n";
            const fs::path packed = dir / ("packed" + std::to_string(++n));
            ts::write_text(packed, index + "abcdef");
            TransferSpec spec;
            spec.path = packed;
            spec.raw_index_len = index.size();
            spec.version = 2;
            WorkerJob job;
            job.ticket = server->issue(spec).link();
            job.transport = transport;
            job.local = (dir / ("down" + std::to_string(n))).string();
            const WorkerRun run = run_job(*server, job, dir / "home");
            EXPECT_EQ(run.exit_code, 1) << run.err;
            const Outcome o = outcome_of(run.out);
            EXPECT_EQ(o.error, "tree index has a as a file and as a folder") << run.err;
            EXPECT_FALSE(o.no_answer);
            EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: try ")) << run.err;
            if (!fs::exists(job.local)) continue;
            for (const auto& e : fs::recursive_directory_iterator(job.local))
                EXPECT_NE(e.path().filename(), "a") << e.path();
        }
    }
}

// A served folder may hold at its top the names a receiving side keeps its
// own files under (a folder that was itself a download): it arrives checked
// over both wire routes, those entries stay out, the rest lands.
TEST(WorkerFolder, SideNamesAtTheTopOfAServedFolderStayOut) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "shared";
    ts::write_text(served / ".vantoro-held" / "old.txt", "held earlier");
    ts::write_text(served / ".vantoro-index", "not an index");
    ts::write_text(served / ".vantoro-part" / "x.bin", "a part");
    ts::write_text(served / "a.txt", "the file");
    ts::write_text(served / "sub" / ".vantoro-part", "an ordinary name down here");
    const std::string hash =
        ts::packed_b3sum(testserver::served_folder_list(served).value(), dir / "packed");
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = served;
        WorkerJob job;
        job.ticket = server->issue(spec).link();
        job.transport = transport;
        job.local = (dir / ("down-" + transport)).string();
        const WorkerRun run = run_job(*server, job, dir / ("home-" + transport));
        expect_done(run, hash);
        const fs::path d = fs::path(job.local) / "shared";
        EXPECT_EQ(files_below(d), (std::vector<std::string>{"a.txt", "sub/.vantoro-part"}));
        EXPECT_FALSE(fs::exists(d / ".vantoro-held"));
        EXPECT_FALSE(fs::exists(d / ".vantoro-part"));
    }
}

// The hold marker keeps the user's file where it was and puts the server's
// copy under ".vantoro-held"; files that do not clash land as usual.
TEST(WorkerFolder, HeldDownloadPutsClashingFilesAside) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "docs";
    ts::write_text(served / "a.txt", "the server's a");
    ts::write_text(served / "sub" / "b.txt", "the server's b");
    const fs::path d = dir / "down" / "docs";
    ts::write_text(d / "a.txt", "the user's a");
    ts::write_text(d / "mine.txt", "the user's own");
    TransferSpec spec;
    spec.path = served;
    WorkerJob job;
    job.ticket = server->issue(spec).link();
    job.transport = "tcp";
    job.local = (dir / "down").string();
    job.hold = true;
    const WorkerRun run = run_job(*server, job, dir / "home");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(outcome_of(run.out).ok) << run.err;
    auto text = [](const fs::path& p) {
        const auto bytes = ts::read_file(p);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(d / "a.txt"), "the user's a");
    EXPECT_EQ(text(d / ".vantoro-held" / "a.txt"), "the server's a");
    EXPECT_EQ(text(d / "sub" / "b.txt"), "the server's b");
    EXPECT_FALSE(fs::exists(d / ".vantoro-held" / "sub" / "b.txt"));
    EXPECT_EQ(text(d / "mine.txt"), "the user's own");
}

}  // namespace
