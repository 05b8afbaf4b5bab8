// The worker program carrying single files over the test server's transfer
// ports: the files arrive whole, the outcome and the progress lines say what
// happened, and failures read as they should.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/scratch.hpp"
#include "support/worker_lines.hpp"
#include "support/worker_process.hpp"
#include "support/worker_server.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/process.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::desktop::test_support;
using testserver::TransferSpec;
using testserver::UdpDirection;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// That is 3,146,962 bytes. The odd 1234 leaves the file 210 bytes past a 1024-byte boundary, so
// its end never falls on a round block size.
constexpr size_t kFileBytes = 3 * 1024 * 1024 + 1234;

// Six runs against one server: three transports, each downloading and then uploading the same
// source. One source hash serves as the yardstick for the outcome line and for the file on disk.
TEST(WorkerWire, SingleFilesMoveBothWaysOnEveryTransport) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "report 2026.bin";
    ts::write_file(source, ts::random_bytes(kFileBytes, 11));
    const std::string source_hash = ts::b3sum(source);
    // A BLAKE3 hash of 32 bytes prints as 64 hex characters. Stopping here on another length
    // matters because two empty strings would compare equal in the checks below.
    ASSERT_EQ(source_hash.size(), 64u);
    fs::create_directories(dir / "uploads");

    for (const char* transport : {"udp", "tcp", "auto"}) {
        for (bool download : {true, false}) {
            SCOPED_TRACE(std::string(transport) + (download ? " download" : " upload"));
            TransferSpec spec;
            spec.direction = download ? UdpDirection::Download : UdpDirection::Upload;
            // The path changes meaning with the direction: for a download it is the file to serve,
            // for an upload the folder that receives, with the name given separately.
            spec.path = download ? source : dir / "uploads";
            spec.name = download ? "" : std::string("up-") + transport + ".bin";
            const auto ticket = server->issue(spec);
            WorkerJob job;
            job.ticket = ticket.link();
            job.transport = transport;
            // Each run lands at a path of its own, such as "down-udp/report 2026.bin" or
            // "uploads/up-udp.bin". The zero resumed and reused bytes expected below rest on
            // nothing being there beforehand.
            const fs::path landed =
                download ? dir / (std::string("down-") + transport) / "report 2026.bin"
                         : dir / "uploads" / spec.name;
            // The worker is given a folder to fill when downloading, but the file itself when
            // uploading.
            job.local = download ? landed.parent_path().string() : source.string();

            // A home folder per run, for example "home-tcp-u", keeps anything one run stores there
            // from reaching the next.
            const WorkerRun run = run_job(
                *server, job, dir / (std::string("home-") + transport + (download ? "-d" : "-u")));
            EXPECT_EQ(run.exit_code, 0) << run.err;
            const Outcome o = outcome_of(run.out);
            EXPECT_TRUE(o.ok) << run.err;
            EXPECT_EQ(o.verified, true);
            EXPECT_EQ(o.blake3, source_hash);
            EXPECT_EQ(o.bytes, kFileBytes);
            EXPECT_EQ(o.resumed_bytes, 0u);
            EXPECT_EQ(o.reused_bytes, 0u);
            EXPECT_FALSE(o.error);
            EXPECT_FALSE(o.no_answer);
            EXPECT_EQ(ts::b3sum(landed), source_hash);

            auto lines = vantoro_lines(run.err);
            if (!download) {
                // A one-file upload first asks the server for its copy; this
                // server names none, so nothing is compared.
                ASSERT_GE(lines.size(), 2u) << run.err;
                EXPECT_EQ(lines[0], "vantoro-step: server 0 0");
                EXPECT_EQ(lines[1], "vantoro-step: none");
                // With the two upload-only lines gone, the indexes below mean the same for both
                // directions.
                lines.erase(lines.begin(), lines.begin() + 2);
            }
            ASSERT_GE(lines.size(), 3u) << run.err;
            EXPECT_EQ(lines[0], "vantoro: looking up 127.0.0.1");
            EXPECT_EQ(lines[1], std::string(transport) == "tcp" ? "vantoro-lanes: 8 tcp"
                                                                : "vantoro-lanes: 4 new");
            // Automatic mode prints a connecting line where a named transport prints its route.
            // The port differs from run to run, so just the part before it is compared.
            if (std::string(transport) == "auto") {
                EXPECT_TRUE(lines[2].starts_with("vantoro: connecting to 127.0.0.1:")) << lines[2];
                EXPECT_FALSE(has_line(lines, "vantoro-route: "));
            } else {
                EXPECT_EQ(lines[2], std::string("vantoro-route: ") + transport);
            }
        }
    }
}

// The job leaves its transport at the default, and UDP never answers, so the file can arrive whole
// only if the worker gives UDP up and carries on another way.
TEST(WorkerWire, AutomaticModeMovesToStreamsWhenUdpIsSilent) {
    WorkerServerOptions options;
    options.udp_silent = true;
    // HTTPS is offered, but not the probe the switch to a faster route needs.
    options.capabilities = {"ticket-https"};
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "a.bin";
    ts::write_file(source, ts::random_bytes(kFileBytes, 12));
    TransferSpec spec;
    spec.path = source;
    const auto ticket = server->issue(spec);
    WorkerJob job;
    job.ticket = ticket.link();
    job.local = (dir / "down").string();
    const WorkerRun run = run_job(*server, job, dir / "home");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const Outcome o = outcome_of(run.out);
    EXPECT_TRUE(o.ok) << run.err;
    EXPECT_EQ(ts::b3sum(dir / "down" / "a.bin"), ts::b3sum(source));
    const auto lines = vantoro_lines(run.err);
    EXPECT_EQ(lines.at(0), "vantoro: looking up 127.0.0.1");
    EXPECT_EQ(lines.at(1), "vantoro-lanes: 4 new");
    // The prefix stops at the opening bracket, which leaves the reason inside free to vary.
    EXPECT_TRUE(has_line(lines, "vantoro: Vantoro (UDP) did not get through (")) << run.err;
    // The server was asked which routes it offers before anything moved.
    bool asked = false;
    // One matching request among all those recorded is enough to set the flag.
    for (const auto& r : server->https().requests()) asked |= r.path == "/api/v1/version";
    EXPECT_TRUE(asked);
}

// The download is cut off partway by a fault set on the ticket. A correct run therefore shows two
// lookups, one retry note, some resumed bytes and a whole file at the end.
TEST(WorkerWire, ATryThatEndsAfterDataMovedIsRetriedAndResumes) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "big.bin";
    ts::write_file(source, ts::random_bytes(8 * 1024 * 1024, 13));
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = source;
        // The fault is set at 3 MiB of an 8 MiB file, so the second try has something to keep and
        // something left to fetch. Each transport gets a new fault object, so the tcp run cannot
        // use up the one meant for udp.
        spec.fault = std::make_shared<testserver::SessionFault>(3 * 1024 * 1024);
        const auto ticket = server->issue(spec);
        WorkerJob job;
        job.ticket = ticket.link();
        job.transport = transport;
        job.local = (dir / (std::string("down-") + transport)).string();
        const WorkerRun run = run_job(*server, job, dir / (std::string("home-") + transport));
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const Outcome o = outcome_of(run.out);
        EXPECT_TRUE(o.ok) << run.err;
        EXPECT_GT(o.resumed_bytes, 0u) << run.err;
        EXPECT_EQ(ts::b3sum(fs::path(job.local) / "big.bin"), ts::b3sum(source));
        const auto lines = vantoro_lines(run.err);
        // The address is looked up once per try, so the count stands for the number of tries: 2
        // means one that failed and one that finished. A third would mean the resumed try had
        // failed too.
        size_t looked_up = 0;
        for (const auto& l : lines) looked_up += l == "vantoro: looking up 127.0.0.1";
        EXPECT_EQ(looked_up, 2u) << run.err;
        bool noted = false;
        // The reason between the brackets may vary, but the try number, the one-second wait and
        // the promise to keep the data are fixed text.
        for (const auto& l : lines)
            noted |= l.starts_with("vantoro: try 1 stopped (") &&
                     l.ends_with("); starting again in 1 s, keeping what is already there");
        EXPECT_TRUE(noted) << run.err;
    }
}

// A script may name any transport word and a folder relative to where it
// runs the worker: a word other than the four runs over the wire (the server
// offers HTTPS, which carries nothing), and the file lands below that folder.
TEST(WorkerWire, AScriptsTransportWordAndRelativeFolderAreTakenAsGiven) {
    WorkerServerOptions options;
    options.ticket_api = true;
    options.capabilities = {"ticket-https", "data-probe", "route-handoff", "multi-route"};
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "scripted.bin";
    ts::write_file(source, ts::random_bytes(kFileBytes, 16));
    fs::create_directories(dir / "run");
    struct Case {
        const char* transport;
        const char* local;
    };
    // Just "run" exists beforehand, so the worker has to create "run/downloads" in the first case
    // and both levels of "run/in/deeper" in the second.
    for (const Case& c : {Case{"HTTPS", "downloads"}, Case{"quic", "./in/deeper"}}) {
        SCOPED_TRACE(c.transport);
        TransferSpec spec;
        spec.path = source;
        WorkerJob job;
        job.ticket = server->issue(spec).link();
        job.transport = c.transport;
        job.local = c.local;
        // The call is put together by hand because it needs a working folder, which the run_job
        // calls in this file do not pass.
        WorkerCall call;
        call.input = worker_job_to_json(job);
        call.env = server->env(dir / "home");
        call.cwd = (dir / "run").string();
        const WorkerRun run = run_worker(call);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const Outcome o = outcome_of(run.out);
        EXPECT_TRUE(o.ok) << run.err;
        // Only the wire route checks the whole file against the server's hash.
        EXPECT_EQ(o.verified, true) << run.err;
        EXPECT_EQ(ts::b3sum(dir / "run" / c.local / "scripted.bin"), ts::b3sum(source));
        // A request ending in this path would mean the file's content had been asked for over
        // HTTPS instead of the wire.
        for (const auto& r : server->https().requests())
            EXPECT_FALSE(r.path.ends_with("/ticket/content")) << r.path;
    }
}

// SIGKILL gives the worker no chance to tidy up or report, so whatever the second run resumes from
// must already have been on disk when the first one died.
TEST(WorkerWire, AKilledDownloadContinuesFromWhatArrived) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "slow.bin";
    ts::write_file(source, ts::random_bytes(6 * 1024 * 1024, 14));
    TransferSpec spec;
    spec.path = source;
    // The rate is held down so that the 6 MiB are still on their way when the kill arrives.
    spec.max_rate = 1'000'000;
    const auto ticket = server->issue(spec);
    WorkerJob job;
    job.ticket = ticket.link();
    job.transport = "tcp";
    job.local = (dir / "down").string();
    // The resume record is a hidden file next to the destination, named after it: "slow.bin" gives
    // ".slow.bin.vantoro-part.resume".
    const fs::path resume = dir / "down" / ".slow.bin.vantoro-part.resume";

    WorkerCall first;
    first.input = worker_job_to_json(job);
    first.env = server->env(dir / "home");
    // The stderr text handed to the predicate is ignored. The appearance of the resume record is
    // the signal, because before that there would be nothing to continue from.
    first.kill_when = [&](const std::string&) { return fs::exists(resume); };
    const WorkerRun killed = run_worker(first);
    // Fatal on purpose: had the worker finished before the kill, the second run would prove
    // nothing about resuming.
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_EQ(killed.out, "");

    // The second run uses the same ticket, destination and home folder, and differs in this flag
    // alone.
    job.continuing = true;
    const WorkerRun again = run_job(*server, job, dir / "home");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const Outcome o = outcome_of(again.out);
    EXPECT_TRUE(o.ok) << again.err;
    // A matching hash would also come from starting over; a count above zero shows that the
    // earlier bytes were used.
    EXPECT_GT(o.resumed_bytes, 0u);
    EXPECT_EQ(ts::b3sum(dir / "down" / "slow.bin"), ts::b3sum(source));
}

// Unlike SIGKILL, SIGTERM can be caught, so the worker is expected to report its own end and tell
// the server before it exits. Both directions are tried, each with its own ticket.
TEST(WorkerWire, AStoppedWorkerTellsTheServerSoTheNextRunStartsAtOnce) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    const fs::path source = dir / "stopped.bin";
    ts::write_file(source, ts::random_bytes(8 * 1024 * 1024, 15));
    fs::create_directories(dir / "uploads");
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        TransferSpec spec;
        spec.direction = upload ? UdpDirection::Upload : UdpDirection::Download;
        spec.path = upload ? dir / "uploads" : source;
        spec.name = upload ? "stopped.bin" : "";
        // The server side and the job are both given a rate limit, so the 8 MiB are still under
        // way when the signal comes.
        spec.max_rate = 2'000'000;
        const auto ticket = server->issue(spec);
        WorkerJob job;
        job.ticket = ticket.link();
        job.transport = "udp";
        job.max_rate_bps = 16'000'000;
        job.local = upload ? source.string() : (dir / "down").string();

        // Stopped as the window stops it, once data moves.
        WorkerCall first;
        first.input = worker_job_to_json(job);
        first.env = server->env(dir / "home");
        first.kill_signal = SIGTERM;
        // The predicate watches the worker's stderr: the spaced "rtt" field belongs to the
        // progress output and is taken as the sign that data is moving.
        first.kill_when = [](const std::string& err) {
            return err.find("  rtt ") != std::string::npos;
        };
        const WorkerRun stopped = run_worker(first);
        // It ends as any run that did not finish: its one outcome line, 1.
        EXPECT_EQ(stopped.signal, 0) << stopped.err;
        // Signal 0 together with exit code 1 means the worker handled SIGTERM and left by itself;
        // dying from the signal would have shown up as the signal number.
        EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
        ASSERT_EQ(std::count(stopped.out.begin(), stopped.out.end(), '\n'), 1) << stopped.out;
        const Outcome o = outcome_of(stopped.out);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, "the transfer was stopped before it finished");
        EXPECT_FALSE(o.no_answer);
        // The server hears of it at once instead of waiting out its silence.
        std::vector<testserver::TransferResult> ended;
        // The server may record the end slightly after the worker has exited, so it is polled up
        // to 300 times at 10 ms, about 3 seconds, and the loop leaves at the first result.
        for (int i = 0; i < 300 && ended.empty(); ++i) {
            ended = server->results(ticket);
            if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(ended.size(), 1u) << stopped.err;
        // A missing error becomes an empty string here, so the search simply fails instead of
        // reading an absent value.
        EXPECT_NE(ended[0].error.value_or("").find("stopped on the other computer"),
                  std::string::npos)
            << ended[0].error.value_or("");

        job.continuing = true;
        const WorkerRun again = run_job(*server, job, dir / "home");
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(outcome_of(again.out).ok) << again.err;
        // Success alone would not be enough, since a retry could hide a first attempt that was
        // turned away. No "try" line means the first attempt went through.
        EXPECT_FALSE(has_line(vantoro_lines(again.err), "vantoro: try ")) << again.err;
        EXPECT_EQ(
            ts::b3sum(upload ? dir / "uploads" / "stopped.bin" : dir / "down" / "stopped.bin"),
            ts::b3sum(source));
    }
}

// Each case is an upload whose local file is either sent or refused with an exact message. The
// refusals must come from the worker's own checks, without a retry and without being blamed on a
// silent server.
TEST(WorkerWire, FilesThatCannotBeSentEndAtOnceInTheirOwnWords) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    fs::create_directories(dir / "a folder");
    ts::write_file(dir / "real.bin", ts::random_bytes(10, 1));
    fs::create_symlink(dir / "real.bin", dir / "link.bin");
    // Opening a pipe for reading normally blocks until someone writes to it, so a worker that
    // merely opened this path could hang instead of refusing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A file handed off by a folder send, checked below its chosen folder:
    // whatever is found by its path now, only that very file goes.
    fs::create_directories(dir / "chosen");
    fs::create_directories(dir / "outside");
    ts::write_file(dir / "chosen" / "kept.bin", ts::random_bytes(10, 2));
    ts::write_file(dir / "outside" / "secret.bin", ts::random_bytes(10, 3));
    // Through this link "chosen/sub/secret.bin" looks as if it lies below the chosen folder, while
    // the file itself is in "outside".
    fs::create_directory_symlink(dir / "outside", dir / "chosen" / "sub");
    // Records the chosen folder plus the device and inode of the file as it is now; stat follows
    // links, so the identity is that of the final target. An inode_offset of 1 yields an identity
    // that does not match the file, as if it had been swapped after the check.
    auto pin = [&](const fs::path& file, uint64_t inode_offset = 0) {
        struct stat st{};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return WorkerPin{(dir / "chosen").string(), static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino) + inode_offset};
    };
    auto not_checked = [](const fs::path& p) {
        return p.string() +
               " is not the file that was chosen: it, or a folder on its way, "
               "changed after it was checked";
    };
    struct Case {
        fs::path path;
        std::string error;  // none: the file goes
        std::optional<WorkerPin> pinned = std::nullopt;
    };
    // The first four cases carry a pin: a matching one that goes, a wrong inode, the right file
    // reached through a linked folder, and the right file outside the chosen folder. The last four
    // have none and fail on what the path is. "link.bin" points to a regular file, so its refusal
    // shows that the link is judged and not its target.
    const Case cases[] = {
        {dir / "chosen" / "kept.bin", "", pin(dir / "chosen" / "kept.bin")},
        {dir / "chosen" / "kept.bin", not_checked(dir / "chosen" / "kept.bin"),
         pin(dir / "chosen" / "kept.bin", 1)},
        {dir / "chosen" / "sub" / "secret.bin", not_checked(dir / "chosen" / "sub" / "secret.bin"),
         pin(dir / "outside" / "secret.bin")},
        {dir / "real.bin", not_checked(dir / "real.bin"), pin(dir / "real.bin")},
        {dir / "a folder", (dir / "a folder").string() + " is not a regular file"},
        {dir / "link.bin", (dir / "link.bin").string() + " is not a regular file"},
        {dir / "pipe", (dir / "pipe").string() + " is not a regular file"},
        {dir / "missing.bin", "cannot open " + (dir / "missing.bin").string() +
                                  ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        spec.path = dir.path();
        const auto ticket = server->issue(spec);
        WorkerJob job;
        job.ticket = ticket.link();
        job.local = c.path.string();
        job.pinned = c.pinned;
        const WorkerRun run = run_job(*server, job, dir / "home");
        EXPECT_EQ(run.exit_code, c.error.empty() ? 0 : 1) << c.path << run.err;
        const Outcome o = outcome_of(run.out);
        // For a file that goes, the exit code and a readable outcome line are all that is checked;
        // the rest describes refusals.
        if (c.error.empty()) continue;
        EXPECT_EQ(o.error, c.error);
        EXPECT_FALSE(o.no_answer);
        // No value is different from false: nothing was sent, so there was nothing to verify.
        EXPECT_EQ(o.verified, std::nullopt);
        EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: try ")) << run.err;
    }
}

// A destination in the way of a file is the user's to fix, not the server's
// silence: it keeps its own words and ends the run at once.
TEST(WorkerWire, ADestinationThatCannotBeCreatedIsNotTakenForASilentServer) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    ts::write_file(dir / "blocker", ts::random_bytes(10, 2));
    TransferSpec spec;
    spec.path = dir / "blocker";
    const auto ticket = server->issue(spec);
    WorkerJob job;
    job.ticket = ticket.link();
    // "blocker" is a regular file, so no folder can be made below it, whatever the permissions
    // are.
    job.local = (dir / "blocker" / "sub").string();
    const WorkerRun run = run_job(*server, job, dir / "home");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const Outcome o = outcome_of(run.out);
    // The text after the final colon is the system's own reason and is left open.
    EXPECT_TRUE(o.error && o.error->starts_with("cannot create " + job.local + ": ")) << run.err;
    EXPECT_FALSE(o.no_answer);
    EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: try ")) << run.err;
    // This phrase belongs to the message for an unreachable transfer port. Here it would send the
    // user after a new ticket when the trouble is a local path.
    EXPECT_EQ(run.err.find("ask for a new one"), std::string::npos) << run.err;
}

TEST(WorkerWire, ATransferPortThatNeverAnswersIsReportedAsUnreachable) {
    WorkerServerOptions options;
    options.udp_silent = true;
    auto server = must_start(options);
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    ts::write_file(dir / "f.bin", ts::random_bytes(1000, 3));
    // The port is picked once as a free one and then left unused, so a connection to it finds no
    // listener.
    const uint16_t closed = testserver::free_loopback_port().value();
    for (const char* transport : {"tcp", "auto"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = dir / "f.bin";
        auto issued = server->issue(spec);
        // The issued ticket is copied, edited and written out again with ticket_to_text, because
        // the link from the server would still lead to the working port.
        engine::Ticket t = issued.ticket();
        t.t = closed;  // nothing listens there
        WorkerJob job;
        job.ticket = engine::ticket_to_text(t);
        job.transport = transport;
        job.local = (dir / "down").string();
        const WorkerRun run = run_job(*server, job, dir / "home");
        EXPECT_EQ(run.exit_code, 1);
        const Outcome o = outcome_of(run.out);
        // The error must be present before the lines below read through it, so a missing one ends
        // the test here.
        ASSERT_TRUE(o.error);
        EXPECT_TRUE(o.error->starts_with(
            "could not reach the transfer port: the server did not answer; ask for a new one: "))
            << *o.error;
        EXPECT_FALSE(o.no_answer);
        EXPECT_EQ(o.bytes, 0u);
        EXPECT_FALSE(has_line(vantoro_lines(run.err), "vantoro: try ")) << run.err;
    }
}

// Runs with debug output switched on and searches both streams for the ticket in three spellings:
// the link's text, the secret as text, and the secret's wire form in hex.
TEST(WorkerWire, DebugOutputNeverShowsTheTicketOrItsSecrets) {
    auto server = must_start();
    ASSERT_TRUE(server);
    ts::ScratchDir dir;
    ts::write_file(dir / "d.bin", ts::random_bytes(kFileBytes, 4));
    for (const char* transport : {"udp", "tcp"}) {
        TransferSpec spec;
        spec.path = dir / "d.bin";
        const auto ticket = server->issue(spec);
        WorkerJob job;
        job.ticket = ticket.link();
        job.transport = transport;
        job.local = (dir / "down").string();
        const WorkerRun run = run_job(*server, job, dir / "home", {{"VANTORO_DEBUG", "1"}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // A debug line that dumps raw bytes would show the secret in hex, which a search for its
        // text form would miss.
        const std::string secret_hex = hex_encode(engine::wire_secret_of(ticket.secret_text));
        const std::string link_text = ticket.link().substr(std::string("vantoro://ticket/").size());
        for (const std::string* stream : {&run.out, &run.err}) {
            EXPECT_EQ(stream->find(link_text), std::string::npos) << transport;
            EXPECT_EQ(stream->find(ticket.secret_text), std::string::npos) << transport;
            EXPECT_EQ(stream->find(secret_hex), std::string::npos) << transport;
        }
        // The searches above would also pass if no debug output had appeared at all, so the udp
        // run must show a known debug line.
        if (std::string(transport) == "udp") {
            EXPECT_NE(run.err.find("] hello ok"), std::string::npos) << "debug lines were printed";
        }
    }
}

}  // namespace
