// The worker program carrying transfers over the ticket API of the test
// server: forced HTTPS both ways with its lines and outcome, and automatic
// mode against a server that offers the HTTPS routes and the probe.

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>

#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/process.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kHttpsWords{"ticket-https", "data-probe", "route-handoff",
                                           "multi-route"};

std::unique_ptr<WorkerServer> https_server(std::vector<std::string> words = kHttpsWords) {
    WorkerServerOptions options;
    options.ticket_api = true;
    options.capabilities = std::move(words);
    return must_start(options);
}

// A forced-HTTPS job on a new ticket for `spec`, landing in dir/in.
WorkerJob https_job(WorkerServer& server, const TransferSpec& spec, const fs::path& dir) {
    WorkerJob job;
    job.ticket = server.issue(spec).link();
    job.transport = "https";
    job.local = (dir / "in").string();
    return job;
}

// A forced-HTTPS job for one served file of random bytes, landing in dir/in.
struct OneFile {
    fs::path source;
    WorkerJob job;
};
OneFile one_file_job(WorkerServer& server, const fs::path& dir, const std::string& name,
                     size_t size, uint64_t seed) {
    OneFile f{dir / name, {}};
    ts::write_file(f.source, ts::random_bytes(size, seed));
    TransferSpec spec;
    spec.path = f.source;
    f.job = https_job(server, spec, dir);
    return f;
}

// The outcome of a run that must have finished.
Outcome finished(const WorkerRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    EXPECT_TRUE(o.ok) << run.err;
    return o;
}

// The ticket's link without its TCP port, so only UDP can answer a probe.
std::string link_without_tcp(const testserver::TransferTicket& issued) {
    auto ticket = issued.ticket();
    ticket.t.reset();
    return "vantoro://ticket/" + engine::ticket_to_text(ticket);
}

// The lines that announce an HTTPS run, from where they begin.
void expect_https_announced(const std::vector<std::string>& lines, const std::string& lanes,
                            const std::string& route) {
    size_t at = 0;
    while (at < lines.size() && !lines[at].starts_with("vantoro-lanes: ")) ++at;
    ASSERT_LT(at + 2, lines.size());
    EXPECT_EQ(lines[at], "vantoro-lanes: " + lanes);
    EXPECT_EQ(lines[at + 1], "vantoro-route: " + route);
    EXPECT_EQ(lines[at + 2], "vantoro: connecting to 127.0.0.1 over HTTPS");
}

}  // namespace

TEST(WorkerHttps, ForcedHttpsMovesAFolderDownAndTwoItemsUp) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path served = dir / "album";
    fs::create_directories(served / "inner");
    ts::write_file(served / "a.bin", ts::random_bytes(3 * 1024 * 1024 + 5, 1));
    ts::write_file(served / "inner" / "b.bin", ts::random_bytes(70'000, 2));
    ts::write_file(served / "inner" / "empty", {});

    TransferSpec down;
    down.path = served;
    const WorkerJob job = https_job(*server, down, dir.path());
    const WorkerRun got = run_job(*server, job, dir / "home");
    const Outcome o = finished(got);
    EXPECT_EQ(o.bytes, 3u * 1024 * 1024 + 5 + 70'000);
    EXPECT_EQ(o.resumed_bytes, 0u);
    EXPECT_FALSE(o.verified);
    EXPECT_FALSE(o.blake3);
    for (const char* f : {"a.bin", "inner/b.bin", "inner/empty"})
        EXPECT_EQ(ts::b3sum(fs::path(job.local) / "album" / f), ts::b3sum(served / f)) << f;
    const auto lines = vantoro_lines(got.err);
    expect_https_announced(lines, "8 https", "https");
    // No probe and no note about faster routes when the user chose HTTPS.
    EXPECT_FALSE(has_line(lines, "vantoro: Connected over HTTPS")) << got.err;

    const fs::path notes = dir / "notes.txt";
    ts::write_file(notes, ts::random_bytes(1'000, 3));
    fs::create_directories(dir / "uploads");
    WorkerJob send;
    send.ticket = server->folder_upload_ticket(dir / "uploads", "sent");
    send.transport = "https";
    send.lanes = 3;
    send.local = served.string();
    send.items = {served.string(), notes.string()};
    const WorkerRun sent = run_job(*server, send, dir / "home-up");
    const Outcome u = finished(sent);
    EXPECT_EQ(u.bytes, 3u * 1024 * 1024 + 5 + 70'000 + 1'000);
    const fs::path arrived = dir / "uploads" / "sent";
    for (const char* f : {"album/a.bin", "album/inner/b.bin", "album/inner/empty", "notes.txt"}) {
        const fs::path local = std::string(f) == "notes.txt" ? notes : dir / f;
        EXPECT_EQ(ts::b3sum(arrived / f), ts::b3sum(local)) << f;
    }
    // A job that names its lanes announces them without a reason.
    expect_https_announced(vantoro_lines(sent.err), "3 ", "https");
}

// A one-file upload on a ticket that names no file names none itself, on
// every route: the server files it under its own name ("upload" on the test
// server), never under the chosen file's.
TEST(WorkerHttps, AFileSentOnATicketThatNamesNoneIsFiledUnderTheServersName) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "holiday photos.zip";
    ts::write_file(source, ts::random_bytes(256 * 1024 + 7, 5));
    for (const char* transport : {"https", "udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const fs::path uploads = dir / (std::string("up-") + transport);
        fs::create_directories(uploads);
        TransferSpec spec;  // no name: the ticket's "n" is empty
        spec.direction = UdpDirection::Upload;
        spec.path = uploads;
        WorkerJob job;
        job.ticket = server->issue(spec).link();
        job.transport = transport;
        job.local = source.string();
        finished(run_job(*server, job, dir / (std::string("home-") + transport)));
        EXPECT_EQ(ts::b3sum(uploads / "upload"), ts::b3sum(source));
        EXPECT_FALSE(fs::exists(uploads / "holiday photos.zip"));
    }
}

TEST(WorkerHttps, ForcedHttpsAgainstAServerWithoutItFailsAtOnce) {
    auto server = https_server({"data-probe"});
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "a.bin";
    ts::write_file(source, ts::random_bytes(1'000, 4));
    TransferSpec spec;
    spec.path = source;
    const WorkerJob job = https_job(*server, spec, dir.path());
    const WorkerRun run = run_job(*server, job, dir / "home");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const Outcome o = outcome_of(run.out);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error,
              "127.0.0.1 does not offer transfers over HTTPS. Choose Automatic under "
              "Protocol in Settings.");
    EXPECT_EQ(o.seconds, 0.0);
    EXPECT_FALSE(fs::exists(dir / "in" / "a.bin"));

    // A server whose web port does not answer at all is not reached, which
    // says nothing of what it offers; the port tried is named.
    const uint16_t closed = testserver::free_loopback_port().value();
    engine::Ticket down = server->issue(spec).ticket();
    down.w = closed;
    WorkerJob silent = job;
    silent.ticket = "vantoro://ticket/" + engine::ticket_to_text(down);
    const WorkerRun refused = run_job(*server, silent, dir / "home");
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    const std::string error = outcome_of(refused.out).error.value_or("");
    EXPECT_TRUE(error.starts_with("Could not reach 127.0.0.1:" + std::to_string(closed) + ". "))
        << error;
    EXPECT_EQ(error.find("does not offer"), std::string::npos) << error;
}

namespace {

constexpr uint64_t kAutoBytes = 100ull << 20;

struct AutoCase {
    std::unique_ptr<WorkerServer> server;
    ts::ScratchDir dir;
    fs::path source;
};

// A server that offers every route, and a 100 MiB file to move.
AutoCase auto_case(WorkerServerOptions options = {}) {
    AutoCase c;
    options.ticket_api = true;
    options.capabilities = kHttpsWords;
    c.server = must_start(options);
    c.source = c.dir / "big.bin";
    ts::write_file(c.source, ts::random_bytes(kAutoBytes, 21));
    return c;
}

size_t stop_count(WorkerServer& server, const testserver::TransferTicket& t) {
    return server.api().stop_bodies(t.secret_text).size();
}

// A ticket for the case's file, and an automatic job bringing it to dir/in.
std::pair<testserver::TransferTicket, WorkerJob> auto_download(const AutoCase& c) {
    TransferSpec down;
    down.path = c.source;
    std::pair<testserver::TransferTicket, WorkerJob> out{c.server->issue(down), {}};
    out.second.ticket = out.first.link();
    out.second.local = (c.dir / "in").string();
    return out;
}

}  // namespace

TEST(WorkerHttps, AutomaticWithAnAnsweringProbeRunsUdpBesideHttpsLanesFromTheStart) {
    auto c = auto_case();
    ASSERT_TRUE(c.server);
    // Download.
    const auto [dt, job] = auto_download(c);
    const WorkerRun got = run_job(*c.server, job, c.dir / "home");
    const Outcome o = finished(got);
    EXPECT_EQ(o.bytes, kAutoBytes);
    EXPECT_EQ(ts::b3sum(c.dir / "in" / "big.bin"), ts::b3sum(c.source));
    auto lines = vantoro_lines(got.err);
    // The first probe answered: no checking note, no HTTPS run, no stop.
    EXPECT_FALSE(has_line(lines, "vantoro: Connected over HTTPS")) << got.err;
    EXPECT_FALSE(has_line(lines, "vantoro-route: https")) << got.err;
    EXPECT_EQ(stop_count(*c.server, dt), 0u);

    // Upload: range lanes write beside the wire session into its part file.
    fs::create_directories(c.dir / "uploads");
    TransferSpec up;
    up.direction = UdpDirection::Upload;
    up.path = c.dir / "uploads";
    up.name = "got.bin";
    const auto ut = c.server->issue(up);
    WorkerJob send;
    send.ticket = ut.link();
    send.local = c.source.string();
    const WorkerRun sent = run_job(*c.server, send, c.dir / "home-up");
    // The file's bytes, though the range lanes' blocks are acknowledged late.
    EXPECT_EQ(finished(sent).bytes, kAutoBytes);
    EXPECT_EQ(ts::b3sum(c.dir / "uploads" / "got.bin"), ts::b3sum(c.source));
    lines = vantoro_lines(sent.err);
    EXPECT_FALSE(has_line(lines, "vantoro: Connected over HTTPS")) << sent.err;
    EXPECT_FALSE(has_line(lines, "vantoro: HTTPS stopped beside")) << sent.err;
    EXPECT_EQ(stop_count(*c.server, ut), 0u);
}

TEST(WorkerHttps, HttpsLanesThatFailBesideUdpAreNamedAndUdpFinishes) {
    auto c = auto_case();
    ASSERT_TRUE(c.server);
    // The first range a lane asks for comes back as another range.
    c.server->api().queue_content_fault({testserver::ContentFault::WrongRange, 0});
    const auto [dt, job] = auto_download(c);
    const WorkerRun got = run_job(*c.server, job, c.dir / "home");
    EXPECT_EQ(finished(got).bytes, kAutoBytes);
    EXPECT_EQ(ts::b3sum(c.dir / "in" / "big.bin"), ts::b3sum(c.source));
    const auto lines = vantoro_lines(got.err);
    EXPECT_TRUE(has_line(lines, "vantoro-route: udp+https 4")) << got.err;
    EXPECT_TRUE(has_line(lines, "vantoro: HTTPS stopped beside Vantoro (UDP): 127.0.0.1:" +
                                    std::to_string(c.server->https().port()) +
                                    " did not send the range asked for"))
        << got.err;
}

TEST(WorkerHttps, UnderASpeedLimitTheWireRouteRunsWithoutHttpsLanesBesideIt) {
    // The wire route keeps to the limit on its own; lanes beside it would
    // add to it.
    auto c = auto_case();
    ASSERT_TRUE(c.server);
    fs::create_directories(c.dir / "uploads");
    TransferSpec down;
    down.path = c.source;
    TransferSpec up;
    up.direction = UdpDirection::Upload;
    up.path = c.dir / "uploads";
    up.name = "got.bin";
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const auto t = c.server->issue(upload ? up : down);
        WorkerJob job;
        job.ticket = t.link();
        job.local = upload ? c.source.string() : (c.dir / "in").string();
        job.max_rate_bps = 800'000'000;
        const WorkerRun got = run_job(*c.server, job, c.dir / (upload ? "home-up" : "home"));
        finished(got);
        const fs::path landed = upload ? c.dir / "uploads" / "got.bin" : c.dir / "in" / "big.bin";
        EXPECT_EQ(ts::b3sum(landed), ts::b3sum(c.source));
        for (const auto& line : vantoro_lines(got.err))
            EXPECT_FALSE(line.starts_with("vantoro-route: udp+https")) << got.err;
        EXPECT_EQ(c.server->api().content_bytes(t.secret_text), 0u);
        EXPECT_EQ(c.server->api().range_bytes(t.secret_text), 0u);
    }
}

TEST(WorkerHttps, AnHttpsRunThatBreaksOffHandsOverToTheAnsweringRoute) {
    auto c = auto_case();
    ASSERT_TRUE(c.server);
    // The first probe's asks go unanswered; the next probe's are answered.
    testserver::ProbeScript probes;
    probes.from_ask = 7;
    c.server->transfer().udp().set_probe_script(probes);
    // On one lane the first unit (8 MiB) arrives and the second breaks off:
    // the HTTPS run fails in a way worth trying again elsewhere.
    c.server->api().queue_content_fault({testserver::ContentFault::Pass, 0});
    c.server->api().queue_content_fault({testserver::ContentFault::CutAfter, 1 << 20});
    TransferSpec down;
    down.path = c.source;
    const auto dt = c.server->issue(down);
    WorkerJob job;
    job.ticket = link_without_tcp(dt);
    job.local = (c.dir / "in").string();
    job.lanes = 1;
    const WorkerRun got = run_job(*c.server, job, c.dir / "home");
    const Outcome o = finished(got);
    EXPECT_EQ(ts::b3sum(c.dir / "in" / "big.bin"), ts::b3sum(c.source));
    const auto lines = vantoro_lines(got.err);
    EXPECT_TRUE(has_line(lines, "vantoro: Connected over HTTPS. Checking for a faster route"));
    EXPECT_TRUE(has_line(lines, "vantoro-route: https+check")) << got.err;
    EXPECT_TRUE(has_line(lines, "vantoro: Switched to Vantoro (UDP)")) << got.err;
    // The server heard "paused" before the wire session began.
    const auto stops = c.server->api().stop_bodies(dt.secret_text);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], R"({"lane":)" + std::to_string(dt.ids.front()) + R"(,"reason":"paused"})");
    // The wire session went on from the unit HTTPS delivered whole.
    EXPECT_GE(o.resumed_bytes, 7u << 20) << got.err;
    EXPECT_LT(o.resumed_bytes, 16u << 20) << got.err;
}

TEST(WorkerHttps, AnUploadWhoseHttpsPartFailsIsHandedOverToTheAnsweringRoute) {
    auto c = auto_case();
    ASSERT_TRUE(c.server);
    // No probe is answered until the sixth part arrives: then UDP answers,
    // and that part is refused by a failing server, worth trying elsewhere.
    // Tied to the part, not to how many probes went out by then, which
    // depends on how fast the machine is.
    testserver::ProbeScript silent;
    silent.from_ask = UINT64_MAX;
    c.server->transfer().udp().set_probe_script(silent);
    const std::string sixth = "/api/v1/transfers/ticket/uploads/u1/part/5";
    auto& udp = c.server->transfer().udp();
    c.server->https().watch([&udp, sixth](const testserver::ReceivedRequest& r) {
        if (r.path == sixth) udp.set_probe_script(testserver::ProbeScript{});
    });
    testserver::Script broken;
    broken.status = 500;
    broken.body = R"({"error":{"code":"broken","message":"The store failed."}})";
    c.server->https().queue_fault(sixth, broken);
    fs::create_directories(c.dir / "uploads");
    TransferSpec up;
    up.direction = UdpDirection::Upload;
    up.path = c.dir / "uploads";
    up.name = "got.bin";
    const auto ut = c.server->issue(up);
    WorkerJob send;
    send.ticket = link_without_tcp(ut);
    send.local = c.source.string();
    const WorkerRun sent = run_job(*c.server, send, c.dir / "home");
    const Outcome o = finished(sent);
    EXPECT_EQ(ts::b3sum(c.dir / "uploads" / "got.bin"), ts::b3sum(c.source));
    const auto lines = vantoro_lines(sent.err);
    EXPECT_TRUE(has_line(lines, "vantoro: Switched to Vantoro (UDP)")) << sent.err;
    ASSERT_EQ(stop_count(*c.server, ut), 1u);
    EXPECT_EQ(o.bytes, kAutoBytes);
    // The wire session went on from every part HTTPS delivered, not from
    // the start. It resumes whole blocks (about a packet each), so a part's
    // edge inside a block gives that block up.
    const uint64_t delivered = c.server->api().part_bytes(ut.secret_text);
    EXPECT_GT(delivered, 0u);
    EXPECT_GE(o.resumed_bytes + (64u << 10), delivered) << sent.err;
    EXPECT_LT(o.resumed_bytes, kAutoBytes) << sent.err;
}

TEST(WorkerHttps, WithASilentUdpPortAndNoTcpPortHttpsCarriesItAll) {
    WorkerServerOptions options;
    options.udp_silent = true;
    auto c = auto_case(options);
    ASSERT_TRUE(c.server);
    TransferSpec down;
    down.path = c.source;
    const auto dt = c.server->issue(down);
    WorkerJob job;
    job.ticket = link_without_tcp(dt);
    job.local = (c.dir / "in").string();
    const WorkerRun got = run_job(*c.server, job, c.dir / "home");
    const Outcome o = finished(got);
    EXPECT_EQ(o.bytes, kAutoBytes);
    EXPECT_EQ(ts::b3sum(c.dir / "in" / "big.bin"), ts::b3sum(c.source));
    const auto lines = vantoro_lines(got.err);
    EXPECT_TRUE(has_line(lines, "vantoro: Connected over HTTPS. Checking for a faster route"));
    expect_https_announced(lines, "8 https", "https+check");
    EXPECT_FALSE(has_line(lines, "vantoro: Switched to")) << got.err;
    EXPECT_EQ(stop_count(*c.server, dt), 0u);
}

TEST(WorkerHttps, AForcedHttpsDownloadKilledMidwayResumesAndKeepsItsSpeedLimit) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    auto [source, job] = one_file_job(*server, dir.path(), "mid.bin", 20u << 20, 22);
    // 40 Mbit/s: 5 MB/s, so 20 MiB take at least 4 s; killed once the
    // status line shows 40 % or more.
    job.max_rate_bps = 40'000'000;
    job.lanes = 2;
    WorkerCall call;
    call.input = worker_job_to_json(job);
    call.env = server->env(dir / "home");
    call.kill_when = [](const std::string& err) {
        for (size_t at = err.find('%'); at != std::string::npos; at = err.find('%', at + 1)) {
            size_t from = at;
            while (from > 0 && std::isdigit(static_cast<unsigned char>(err[from - 1]))) --from;
            if (from < at && std::stoi(err.substr(from, at - from)) >= 40) return true;
        }
        return false;
    };
    const WorkerRun killed = run_worker(call);
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_TRUE(fs::exists(dir / "in" / ".mid.bin.vantoro-part"));

    const WorkerRun again = run_job(*server, job, dir / "home");
    const Outcome o = finished(again);
    EXPECT_GT(o.resumed_bytes, 0u);
    EXPECT_EQ(ts::b3sum(dir / "in" / "mid.bin"), ts::b3sum(source));

    // A whole run at the limit lasts at least the time the limit allows
    // (a lower bound only).
    job.local = (dir / "limited").string();
    const WorkerRun limited = run_job(*server, job, dir / "home");
    EXPECT_GE(finished(limited).seconds, 3.0);
}

// Stopped as the window stops it: the HTTPS route does not wait for the
// stop, so the outcome line says it was stopped, and the part file stays
// for the next run.
TEST(WorkerHttps, AStoppedHttpsRunEndsWithItsOutcomeLine) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    auto [source, job] = one_file_job(*server, dir.path(), "stop.bin", 20u << 20, 23);
    job.max_rate_bps = 40'000'000;
    WorkerCall call;
    call.input = worker_job_to_json(job);
    call.env = server->env(dir / "home");
    call.kill_signal = SIGTERM;
    call.kill_when = [](const std::string& err) { return err.find("% ") != std::string::npos; };
    const WorkerRun stopped = run_worker(call);
    EXPECT_EQ(stopped.signal, 0) << stopped.err;
    EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
    EXPECT_EQ(stopped.out,
              R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,)"
              R"("reused_bytes":0,"seconds":0.0,"error":"the transfer was stopped before it )"
              R"(finished","no_answer":false})"
              "\n");
    EXPECT_TRUE(fs::exists(dir / "in" / ".stop.bin.vantoro-part"));
}

TEST(WorkerHttps, AFolderThatWouldShareAPartFileOrLeadThroughALinkIsRefused) {
    auto server = https_server();
    ASSERT_TRUE(server);
    struct Case {
        const char* name;
        std::vector<std::string> served;
        // A link at in/album/link to in/outside, made before the run.
        bool link = false;
        std::string error;  // after the destination folder's path, when it starts with "/"
    };
    const Case cases[] = {
        // A folder shared with a stopped download in it.
        {"part file",
         {"x", ".x.vantoro-part"},
         false,
         "the server listed .x.vantoro-part, a name x needs for itself while it arrives"},
        {"resume record",
         {"x", ".x.vantoro-part.resume"},
         false,
         "the server listed .x.vantoro-part.resume, a name x needs for itself while it arrives"},
        // A folder named as a file's part file: both would arrive, but not
        // beside each other.
        {"folder of a part file's name",
         {"x", ".x.vantoro-part/y"},
         false,
         "the server listed .x.vantoro-part/y, below a name x needs for itself while it "
         "arrives"},
        {"link", {"link/evil.txt"}, true, "/link: refusing a reparse point as a part file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::ScratchDir dir;
        const fs::path served = dir / "album";
        for (const auto& name : c.served) {
            fs::create_directories((served / name).parent_path());
            ts::write_file(served / name, ts::random_bytes(name == "x" ? 3u << 20 : 1'000, 31));
        }
        TransferSpec down;
        down.path = served;
        const WorkerJob job = https_job(*server, down, dir.path());
        const fs::path album = fs::path(job.local) / "album";
        if (c.link) {
            fs::create_directories(album);
            fs::create_directories(dir / "in" / "outside");
            fs::create_directory_symlink("../outside", album / "link");
        }
        const WorkerRun run = run_job(*server, job, dir / "home");
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const Outcome o = outcome_of(run.out);
        EXPECT_FALSE(o.ok);
        const std::string want =
            c.error.starts_with("/") ? "cannot create " + album.string() + c.error : c.error;
        EXPECT_EQ(o.error, want);
        EXPECT_FALSE(fs::exists(album / "x"));
        if (c.link) {
            EXPECT_TRUE(fs::is_empty(dir / "in" / "outside"));
        } else {
            // Refused before anything is written.
            EXPECT_FALSE(fs::exists(album));
        }
    }
}

TEST(WorkerHttps, ADownloadResumedOverAChangedPartFileFetchesTheChangeAgain) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    auto [source, job] = one_file_job(*server, dir.path(), "f.bin", 4u << 20, 32);
    job.lanes = 1;
    // 1 MiB pieces on one lane: two arrive, the third breaks off.
    server->api().queue_content_fault({testserver::ContentFault::Pass, 0});
    server->api().queue_content_fault({testserver::ContentFault::Pass, 0});
    server->api().queue_content_fault({testserver::ContentFault::CutAfter, 100});
    const WorkerRun cut = run_job(*server, job, dir / "home");
    EXPECT_EQ(cut.exit_code, 1) << cut.err;
    const fs::path part = dir / "in" / ".f.bin.vantoro-part";
    ASSERT_TRUE(fs::exists(part));
    // Four bytes of what arrived change on the disk before the job goes on.
    auto bytes = ts::read_file(part);
    for (size_t i = 5'000; i < 5'004; ++i) bytes[i] ^= 0xa5;
    ts::write_file(part, bytes);
    const WorkerRun again = run_job(*server, job, dir / "home");
    const Outcome o = finished(again);
    EXPECT_EQ(ts::b3sum(dir / "in" / "f.bin"), ts::b3sum(source));
    EXPECT_EQ(o.bytes, 4u << 20);
    // What the first run kept, less the piece fetched again.
    EXPECT_EQ(o.resumed_bytes, 1u << 20);
}

namespace {

// The blocks a part file's record vouches for with a hash.
std::vector<engine::HeldBlock> vouched(const fs::path& resume) {
    auto text = engine::read_side_file(resume);
    if (!text) return {};
    auto state = engine::parse_resume_state(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!state) return {};
    auto blocks = engine::record_blocks(*state);
    std::vector<engine::HeldBlock> out;
    if (blocks)
        for (const auto& b : *blocks)
            if (b.whole && b.hash) out.push_back(b);
    return out;
}

}  // namespace

TEST(WorkerHttps, AWireDownloadKilledWithADamagedPartFileIsFinishedOverHttpsByteExact) {
    auto server = https_server();
    ASSERT_TRUE(server);
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        ts::ScratchDir dir;
        const fs::path source = dir / "slow.bin";
        // 12 s at the server's rate: time enough for records of a few blocks.
        ts::write_file(source, ts::random_bytes(12u << 20, 41));
        TransferSpec spec;
        spec.path = source;
        spec.max_rate = 1'000'000;
        WorkerJob job = https_job(*server, spec, dir.path());
        job.transport = transport;
        const fs::path resume = dir / "in" / ".slow.bin.vantoro-part.resume";
        WorkerCall first;
        first.input = worker_job_to_json(job);
        first.env = server->env(dir / "home");
        first.kill_when = [&](const std::string&) { return vouched(resume).size() >= 2; };
        const WorkerRun killed = run_worker(first);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err << killed.out;
        const auto blocks = vouched(resume);
        ASSERT_GE(blocks.size(), 2u);

        // Four bytes of the first block the record vouches for change.
        const fs::path part = dir / "in" / ".slow.bin.vantoro-part";
        auto bytes = ts::read_file(part);
        for (uint64_t i = blocks[0].start + 5'000; i < blocks[0].start + 5'004; ++i)
            bytes[i] ^= 0xa5;
        ts::write_file(part, bytes);

        job.transport = "https";
        job.continuing = true;
        const WorkerRun again = run_job(*server, job, dir / "home");
        const Outcome o = finished(again);
        EXPECT_EQ(ts::b3sum(dir / "in" / "slow.bin"), ts::b3sum(source));
        // What the wire route left, less the changed block.
        EXPECT_GE(o.resumed_bytes, (blocks.size() - 1) << 20) << again.err;
        EXPECT_LE(o.resumed_bytes, (12u << 20) - (1u << 20)) << again.err;
    }
}

TEST(WorkerHttps, AServerWhoseCertificateIsRefusedIsNamedForIt) {
    auto server = https_server();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    auto [source, job] = one_file_job(*server, dir.path(), "a.bin", 1'000, 33);
    // Trusting only an unrelated authority: the server's certificate fails.
    ts::write_file(dir / "other.pem", {});
    const WorkerRun run =
        run_job(*server, job, dir / "home", {{"SSL_CERT_FILE", (dir / "other.pem").string()}});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const Outcome o = outcome_of(run.out);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->starts_with("127.0.0.1:" + std::to_string(server->https().port()) +
                                     "'s security certificate could not be verified"))
        << *o.error;
    EXPECT_NE(o.error->find("add it to Vantoro: in Vantoro Desktop's settings"), std::string::npos)
        << *o.error;
    EXPECT_FALSE(fs::exists(dir / "in" / "a.bin"));
}
