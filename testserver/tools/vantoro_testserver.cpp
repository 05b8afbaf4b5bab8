// The test server as a program: serves the files of one folder for download,
// and each folder below it as a set of files, and receives uploads (a file
// or a folder) into another, over its UDP and TCP transfer ports, and prints
// a ticket link for each that a person pastes into the application. Runs
// until SIGINT or SIGTERM.
//
// Its HTTPS side (the version answer and the ticket API) runs on the same
// address with a certificate from an authority made for the run; the
// authority's certificate goes into a file (for SSL_CERT_FILE or --ca-file).
//
// Besides the text for people it prints, for programs:
//   https <address> <authority certificate file>
// and one line per ticket:
//   ticket download <link> <file name>
//   ticket download <link> <folder path below the served folder>
//   ticket upload <link> <upload folder>
//   ticket upload <link> <upload folder>/folder
// with --portal DIR, the hand-off link of one receive-portal drop box whose
// submissions arrive in folders below DIR:
//   portal <link> <DIR>
// and one worker job per ticket, the JSON a person pipes into
// "vantoro-desktop --transfer-worker" (a download into the downloads folder,
// an upload of the first served file, a folder upload of the served folder):
//   job download <json>
//   job upload <json>
// then "ready", and for every session that ends:
//   session <download|upload> <udp|tcp> ok|failed[: <error>] <name>

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/testserver/https_server.hpp"
#include "vantoro/testserver/issue_on_both.hpp"
#include "vantoro/testserver/pki.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/version_answer.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::testserver;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: vantoro-testserver --serve DIR --uploads DIR [--downloads DIR] [--bind ADDR]\n"
    "                          [--udp-port N] [--tcp-port N] [--lanes N] [--progress]\n"
    "                          [--portal DIR] [--tcp-cc NAME] [--capabilities WORD,...]\n"
    "                          [--upload-name NAME]\n";

struct Args {
    fs::path serve;
    fs::path uploads;
    fs::path downloads = "downloads";  // where the printed download jobs put their files
    std::optional<fs::path> portal;    // where a receive portal's submissions arrive
    std::string bind = "127.0.0.1";
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;
    size_t lanes = 16;
    bool progress = false;
    std::string tcp_cc;  // the HTTPS side's congestion control; empty: the system's
    // What the version answer offers; nothing is offered without the option.
    std::optional<std::vector<std::string>> capabilities;
    // The one-file upload arrives under this name on every route, its HTTPS
    // parts and ranges sharing the wire session's part file.
    std::string upload_name;
};

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        if (!word.empty()) out.emplace_back(word);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<uint64_t> number(std::string_view text, uint64_t most) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > most) return std::nullopt;
    return v;
}

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--progress") {
            a.progress = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (flag == "--serve") {
            a.serve = value;
        } else if (flag == "--uploads") {
            a.uploads = value;
        } else if (flag == "--downloads") {
            a.downloads = value;
        } else if (flag == "--portal") {
            a.portal = value;
        } else if (flag == "--bind") {
            a.bind = value;
        } else if (flag == "--tcp-cc") {
            a.tcp_cc = value;
        } else if (flag == "--capabilities") {
            a.capabilities = split_words(value);
        } else if (flag == "--upload-name") {
            if (value.empty() || value.find('/') != std::string_view::npos || value == "." ||
                value == "..")
                return std::nullopt;
            a.upload_name = value;
        } else if (flag == "--udp-port" || flag == "--tcp-port") {
            auto port = number(value, 65535);
            if (!port) return std::nullopt;
            (flag == "--udp-port" ? a.udp_port : a.tcp_port) = static_cast<uint16_t>(*port);
        } else if (flag == "--lanes") {
            auto lanes = number(value, 64);
            if (!lanes || *lanes == 0) return std::nullopt;
            a.lanes = *lanes;
        } else {
            return std::nullopt;
        }
    }
    if (a.serve.empty() || a.uploads.empty()) return std::nullopt;
    return a;
}

// An IPv4 or IPv6 address, the latter with or without brackets.
std::optional<engine::SocketAddress> bind_address(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return engine::SocketAddress::v4(v4, 0);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return engine::SocketAddress::v6(v6, 0);
    return std::nullopt;
}

// The link a portal's web page hands to the application for a drop box: the
// envelope [v, h, w, q, p, i, s, d] in URL-safe base64 after the scheme.
std::string handoff_link(std::string_view host_text, std::string_view code) {
    json::Writer w;
    w.begin_array()
        .put(uint64_t{3})
        .put(host_text)
        .put(uint64_t{0})
        .put(code)
        .put(uint64_t{0})
        .begin_array()
        .end_array()
        .put("")
        .put("receive")
        .end_array();
    return "vantoro://" + base64url_encode(as_bytes(w.text()));
}

struct Served {
    TransferTicket ticket;
    std::string label;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto bind = bind_address(args->bind);
    if (!bind) {
        std::fprintf(stderr, "vantoro-testserver: not an IP address: %s\n", args->bind.c_str());
        return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(args->serve, ec)) {
        std::fprintf(stderr, "vantoro-testserver: not a folder: %s\n", args->serve.c_str());
        return 2;
    }
    fs::create_directories(args->uploads, ec);
    if (!fs::is_directory(args->uploads, ec)) {
        std::fprintf(stderr, "vantoro-testserver: cannot use the upload folder %s\n",
                     args->uploads.c_str());
        return 2;
    }

    // The server's threads inherit the blocked signals; the main thread
    // takes them with sigtimedwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    TransferServer::Options options;
    bind->set_port(args->udp_port);
    options.udp.bind = *bind;
    options.tcp_port = args->tcp_port;
    auto started = TransferServer::start(options);
    if (!started) {
        std::fprintf(stderr, "vantoro-testserver: %s\n", started.error().to_string().c_str());
        return 1;
    }
    TransferServer& server = **started;

    // The HTTPS side, trusted through an authority of this run.
    TestPki pki;
    CertOptions ca_options;
    ca_options.common_name = "Vantoro Test Server Authority";
    ca_options.alt_names = {};
    ca_options.authority = true;
    auto authority = pki.issue("ca", ca_options);
    std::string host = args->bind;
    bool v6 = host.find(':') != std::string::npos;
    if (v6 && host.front() != '[') host = "[" + host + "]";
    CertOptions leaf_options;
    leaf_options.alt_names = {"IP:" + (v6 ? host.substr(1, host.size() - 2) : host),
                              "DNS:localhost"};
    leaf_options.issuer = authority ? &*authority : nullptr;
    auto leaf =
        authority ? pki.issue("server", leaf_options) : Result<CertFiles>(fail("no authority"));
    if (!leaf) {
        std::fprintf(stderr, "vantoro-testserver: cannot make certificates: %s\n",
                     leaf.error().to_string().c_str());
        return 1;
    }
    auto https =
        HttpsServer::start(leaf->cert, leaf->key, v6 ? host.substr(1, host.size() - 2) : host,
                           std::chrono::seconds(2), args->tcp_cc);
    if (!https) {
        std::fprintf(stderr, "vantoro-testserver: %s\n", https.error().to_string().c_str());
        return 1;
    }
    TicketApi api(**https);
    if (args->capabilities) {
        Script version;
        version.body = version_answer(*args->capabilities);
        (*https)->script("/api/v1/version", version);
    }
    // Every ticket below is good on the ticket API too.
    auto issue = [&](TransferSpec spec) {
        spec.https_port = (*https)->port();
        return issue_on_both(server, api, std::move(spec));
    };
    std::printf("vantoro-testserver: HTTPS %s, certificate authority in %s\n",
                (*https)->address(host).c_str(), authority->cert.c_str());

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(args->serve, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(args->serve, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());

    std::vector<Served> served;
    std::printf("vantoro-testserver: UDP transfer port %s, TCP transfer port %s\n",
                server.udp().address().to_string().c_str(),
                server.tcp().address().to_string().c_str());
    // Files by name, folders by their path below the served one.
    auto serve_download = [&](const fs::path& path, const std::string& what) {
        TransferSpec spec;
        spec.direction = UdpDirection::Download;
        spec.path = path;
        spec.lane_ids = args->lanes;
        spec.progress = args->progress;
        auto t = issue(spec);
        const bool folder = t.version >= 2;
        const std::string label = folder ? fs::relative(path, args->serve, ec).string() : t.name;
        std::printf("\nDownload %s%s (%llu bytes%s):\n  %s\n", what.c_str(), label.c_str(),
                    static_cast<unsigned long long>(t.size), folder ? " packed" : "",
                    t.link().c_str());
        served.push_back({t, label});
    };
    for (const auto& file : files) serve_download(file, "");
    for (const auto& folder : folders) serve_download(folder, "the folder ");
    {
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        spec.path = args->uploads;
        spec.lane_ids = args->lanes;
        spec.progress = args->progress;
        spec.name = args->upload_name;
        auto t = issue(spec);
        std::printf("\nUpload into %s:\n  %s\n\n", args->uploads.c_str(), t.link().c_str());
        served.push_back({t, args->uploads.string()});
        spec.version = 2;
        spec.name = "folder";
        t = issue(spec);
        std::printf("Upload a folder into %s:\n  %s\n\n", (args->uploads / spec.name).c_str(),
                    t.link().c_str());
        served.push_back({t, (args->uploads / spec.name).string()});
    }
    std::unique_ptr<ReceivePortal> portal;
    std::string portal_link;
    if (args->portal) {
        portal = std::make_unique<ReceivePortal>(*args->portal, &server, (*https)->port());
        (*https)->add_responder(
            [p = portal.get()](const ReceivedRequest& r) { return p->answer(r); });
        DropBox box;
        box.send.name = "Test drop box";
        box.send.owner_name = "Vantoro test server";
        box.send.submission_id = "test-submission";
        const std::string address = (*https)->address(host);
        portal_link = handoff_link(address.substr(std::string_view("https://").size()),
                                   portal->add_box(std::move(box)));
        std::printf("\nSend to a drop box (files arrive below %s):\n  %s\n\n",
                    args->portal->c_str(), portal_link.c_str());
    }
    std::printf("https %s %s\n", (*https)->address(host).c_str(), authority->cert.c_str());
    if (portal) std::printf("portal %s %s\n", portal_link.c_str(), args->portal->c_str());
    for (const auto& s : served)
        std::printf("ticket %s %s %s\n",
                    s.ticket.direction == UdpDirection::Download ? "download" : "upload",
                    s.ticket.link().c_str(), s.label.c_str());
    std::printf("\nWorker jobs (echo JOB | vantoro-desktop --transfer-worker):\n");
    for (const auto& s : served) {
        const bool download = s.ticket.direction == UdpDirection::Download;
        desktop::WorkerJob job;
        job.ticket = s.ticket.link();
        if (download) {
            job.local = fs::absolute(args->downloads, ec).string();
        } else if (s.ticket.version >= 2) {
            job.local = fs::absolute(args->serve, ec).string();
            job.items = {job.local};
        } else {
            job.local =
                files.empty() ? std::string("FILE") : fs::absolute(files.front(), ec).string();
        }
        std::printf("job %s %s\n", download ? "download" : "upload",
                    desktop::worker_job_to_json(job).c_str());
    }
    std::printf("ready\n");

    for (;;) {
        timespec wait{0, 200'000'000};
        const int sig = ::sigtimedwait(&stop_signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
        for (const auto& s : served) {
            auto r = server.wait_result(s.ticket, 0);
            if (!r) continue;
            const std::string outcome = r->error ? "failed: " + *r->error : "ok";
            std::printf("session %s %s %s %s\n",
                        s.ticket.direction == UdpDirection::Download ? "download" : "upload",
                        r->transport.c_str(), outcome.c_str(), s.label.c_str());
            // The UDP port serves a ticket once; the same link works again.
            if (r->transport == "udp") server.reissue(s.ticket);
        }
    }
    std::printf("stopped\n");
    return 0;
}
