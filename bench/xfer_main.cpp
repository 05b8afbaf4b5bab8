// vantoro-xfer: runs one transfer session against a server that issued a
// ticket link, and prints the session's report as one JSON line on standard
// output. The path benchmark runs it on one side of an emulated path with the
// test server on the other.
//
//   vantoro-xfer LINK send FILE    [options]
//   vantoro-xfer LINK receive DIR  [options]
//
// options: --transport udp|tcp|auto (default auto)  --lanes N  --streams N
//          --tcp-cc NAME  --max-rate-mbit N  --no-verify  --progress
//          --no-resume (move the whole item even when part of it is there)
//          --host ADDR (connect here instead of the ticket's host)
//
// Exit status 0 when the session succeeded, 1 when it failed (the JSON line
// then carries "error"), 2 for bad arguments.

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/resolve.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/session/target.hpp"
#include "vantoro/engine/ticket/address.hpp"
#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/engine/ticket/wire_secret.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_writer.hpp"

namespace fs = std::filesystem;
using namespace vantoro;
using namespace vantoro::engine;

namespace {

// Turns the command line into an Args, then the Args and the ticket into a SessionTarget and
// XferOptions, and hands these to send_session or receive_session together with one SessionReport
// to fill. main takes the steps in that order and stops at the first that fails, so bad arguments
// and an unreadable ticket end the run before an address is resolved or a file opened. Once a
// session has run, its report is printed whether or not it succeeded; an earlier stop leaves only
// text on standard error.
struct Args {
    std::string link;
    bool send = true;
    std::string path;  // the file sent, or the folder received into
    std::string transport = "auto";
    uint64_t lanes = 4;
    uint64_t streams = 8;
    std::string tcp_cc = "bbr";
    // Fractions are accepted; options_of turns the figure into bits per second.
    double max_rate_mbit = 0;
    bool verify = true;
    bool progress = false;
    bool resume = true;
    std::string host;
};

void usage() {
    std::cerr << "usage: vantoro-xfer LINK send FILE|receive DIR [--transport udp|tcp|auto]\n"
                 "       [--lanes N] [--streams N] [--tcp-cc NAME] [--max-rate-mbit N]\n"
                 "       [--no-verify] [--progress] [--no-resume] [--host ADDR]\n";
}

// Accepts the text only if from_chars consumes all of it: "8" passes, while "8x" stops at the x
// and an empty text has no digits. A minus sign fails for the unsigned counts, as does a number
// too large for T. With "8x" the 8 is already in out when this returns false, so a caller must not
// use out after a failure.
template <typename T>
bool parse_number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// One unknown option, missing value or unreadable value discards the whole result, so the caller
// never sees half-filled Args. When an option is repeated, the last one wins.
std::optional<Args> parse_args(int argc, char** argv) {
    if (argc < 4) return std::nullopt;
    Args a;
    a.link = argv[1];
    std::string_view verb = argv[2];
    if (verb != "send" && verb != "receive") return std::nullopt;
    a.send = verb == "send";
    a.path = argv[3];
    for (int i = 4; i < argc; ++i) {
        std::string_view o = argv[i];
        // Moves i onto the value, so the loop's own ++i lands on the next option: for "--lanes 6"
        // at indexes 4 and 5, i becomes 5 and the loop goes on at 6.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // Each branch below tests the option's name before it calls value(), because the call
        // consumes an argument. A bad value, as in "--lanes x", fails its own branch, matches no
        // other name and so reaches the final else.
        std::optional<std::string_view> v;
        if (o == "--no-verify") {
            a.verify = false;
        } else if (o == "--progress") {
            a.progress = true;
        } else if (o == "--no-resume") {
            a.resume = false;
        } else if (o == "--transport" && (v = value()) &&
                   (*v == "udp" || *v == "tcp" || *v == "auto")) {
            a.transport = *v;
        } else if (o == "--lanes" && (v = value()) && parse_number(*v, a.lanes)) {
        } else if (o == "--streams" && (v = value()) && parse_number(*v, a.streams)) {
        } else if (o == "--tcp-cc" && (v = value())) {
            a.tcp_cc = *v;
        } else if (o == "--max-rate-mbit" && (v = value()) && parse_number(*v, a.max_rate_mbit)) {
        } else if (o == "--host" && (v = value())) {
            a.host = *v;
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// An override replaces only the host; the ports, connection ids and secret still come from the
// ticket.
Result<SessionTarget> target_of(const Ticket& t, const std::string& host_override) {
    HostPort hp = split_host_port(t.h, 0);
    std::string host = host_override.empty() ? hp.host : host_override;
    SessionTarget target;
    target.conn_ids = t.i;
    target.udp_addr = VT_TRY_CTX(resolve_address(host, t.p), "udp transfer port");
    // The TCP address is resolved only when the ticket has t, and a failure there fails the whole
    // target, even if the transport asked for is udp.
    if (t.t) {
        auto tcp = resolve_address(host, *t.t);
        if (!tcp) return std::unexpected(tcp.error().context("tcp transfer port"));
        target.tcp_addr = *tcp;
    }
    target.wire_secret = wire_secret_of(t.s);
    return target;
}

XferOptions options_of(const Args& a) {
    JobTransferSettings job;
    job.transport = a.transport;
    job.max_rate_bits = static_cast<uint64_t>(a.max_rate_mbit * 1e6);
    // With the default counts, "--transport tcp" passes 8 here and the other two transports pass
    // 4.
    job.lanes = a.transport == "tcp" ? a.streams : a.lanes;
    XferOptions o = xfer_options_for_job(job);
    // These assignments must follow xfer_options_for_job, so that the command line's values
    // replace whatever it chose for the same fields.
    o.lanes = a.lanes;
    o.streams = a.streams;
    o.tcp_cc = a.tcp_cc;
    o.verify = a.verify;
    o.progress = a.progress;
    o.resume = a.resume;
    return o;
}

// User and system time of all the process's threads since it started, child processes not counted.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // The microsecond parts are added before dividing, so no carry is needed: 700000 and 600000
    // give 1.3 s.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const char* verified_text(Verified v) {
    switch (v) {
        case Verified::Equal:
            return "equal";
        case Verified::Different:
            return "different";
        default:
            return "not compared";
    }
}

// Readers of the line must allow for absent keys: "error" appears only after a failed run, and
// "udp" and "tcp" only when the report holds that outcome.
std::string report_json(const Args& a, const SessionReport& r, const Result<void>& run,
                        double wall_s, double cpu_s) {
    json::Writer w;
    w.begin_object();
    w.field("direction", a.send ? "send" : "receive");
    w.field("ok", run.has_value());
    if (!run) w.field("error", run.error().to_string());
    w.field("protocol", r.protocol).field("protocol_name", r.protocol_name).field("cc", r.cc);
    w.field("peer", r.peer).field("lanes", r.lanes);
    w.field("bytes", r.bytes).field("resumed_bytes", r.resumed_bytes);
    w.field("seconds", r.seconds).field("mbps", r.mbps);
    w.field("ip_packet_size", r.ip_packet_size).field("block_size", r.block_size);
    w.field("max_segments", r.max_segments);
    w.field("packets_sent", r.packets_sent).field("packets_resent", r.packets_resent);
    w.field("resent_ratio", r.resent_ratio).field("loss_ratio", r.loss_ratio);
    w.field("min_rtt_ms", r.min_rtt_ms).field("mean_rtt_ms", r.mean_rtt_ms);
    w.field("cpu_seconds", r.cpu_seconds).field("behind_s", r.behind_s);
    w.field("sndbuf_granted", r.sndbuf_granted).field("rcvbuf_granted", r.rcvbuf_granted);
    w.field("uso_refused", r.uso_refused).field("verified", verified_text(r.verified));
    if (const SendOutcome* u = r.udp_outcome.get()) {
        w.key("udp").begin_object();
        w.field("sent", u->sent).field("resent", u->resent).field("lost", u->lost);
        w.field("spurious", u->spurious).field("wire_bytes", u->wire_bytes);
        w.field("rate_sum", u->rate_sum).field("bottleneck_sum", u->bottleneck_sum);
        w.field("blocked_s", u->blocked_s).field("nobufs", u->nobufs);
        w.field("cuts", u->cuts).field("loss_cuts", u->loss_cuts);
        w.field("rcvbuf_drops", u->rcvbuf_drops).field("stalls", u->stalls);
        w.field("stall_ms", u->stall_ms).field("cpu_s", u->cpu_s);
        w.end_object();
    }
    if (r.stream_outcome) {
        w.key("tcp").begin_object();
        w.field("streams", r.stream_outcome->streams).field("bytes", r.stream_outcome->bytes);
        w.field("seconds", r.stream_outcome->seconds);
        w.end_object();
    }
    // The whole process, set-up and check included.
    w.field("process_wall_s", wall_s).field("process_cpu_s", cpu_s);
    w.end_object();
    return w.take();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        usage();
        return 2;
    }
    auto ticket = parse_ticket(args->link);
    if (!ticket) {
        std::cerr << "vantoro-xfer: " << ticket.error().to_string() << "\n";
        return 2;
    }
    // Any direction other than "upload" counts as receiving.
    const bool ticket_sends = ticket->d == "upload";
    if (ticket_sends != args->send) {
        std::cerr << "vantoro-xfer: the ticket is for " << (ticket_sends ? "sending" : "receiving")
                  << "\n";
        return 2;
    }
    auto target = target_of(*ticket, args->host);
    if (!target) {
        std::cerr << "vantoro-xfer: " << target.error().to_string() << "\n";
        return 1;
    }
    XferOptions options = options_of(*args);
    SessionReport report;
    // The clock starts after the addresses are resolved but before the source is opened, so the
    // wall time includes opening the file, while the CPU time covers the process from its start.
    const uint64_t t0 = mono_now_ns();
    Result<void> run;
    if (args->send) {
        auto source = FileSource::open(args->path, true);
        if (!source) {
            std::cerr << "vantoro-xfer: " << source.error().to_string() << "\n";
            return 1;
        }
        run = send_session(*target, **source, options, report);
    } else {
        // Passing ec selects the overload that reports through it instead of throwing; a folder
        // that already exists is no error.
        std::error_code ec;
        fs::create_directories(args->path, ec);
        // Only the last component of the ticket's name is used on disk: "a/b.bin" is stored as
        // "b.bin", while the session is still given the full name.
        NamedDestination dest{args->path, fs::path(ticket->n).filename().string()};
        run = receive_session(*target, {ticket->n}, dest, options, report);
    }
    const double wall = static_cast<double>(mono_now_ns() - t0) / 1e9;
    std::cout << report_json(*args, report, run, wall, process_cpu_seconds()) << std::endl;
    if (!run) std::cerr << "vantoro-xfer: " << run.error().to_string() << "\n";
    return run ? 0 : 1;
}
