// HTTPS ticket transfers on loopback beside curl: one file downloaded and
// uploaded through the test server's ticket API with 1, 4, 8 and 16 lanes,
// and the same file moved by curl (one ranged GET; one part PUT) against the
// same server in the same run. Prints a table of rates and ratios, the
// processor time each transfer took on either end, and the process's peak
// memory while each upload ran.
//
//   vantoro-bench-https [--mib N] [--lanes 1,4,8,16] [--dir DIR] [--only down|up]
//                       [--small N]
//
// With --small N it downloads instead a folder of N files of 4 KiB on each
// lane count, and prints files per second and the processor time per 1,000
// files.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pseudo_random_file.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"
#include "vantoro/testserver/https_server.hpp"
#include "vantoro/testserver/pki.hpp"
#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/tls/added_certificates.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::testserver;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall time of a shell command; negative when it failed.
double timed_command(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(cmd.c_str());
    double s = seconds_since(t0);
    return status == 0 ? s : -1;
}

// The process's peak resident memory since the last reset, in MiB.
double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Processor seconds used so far by this process (RUSAGE_SELF) or by the
// children it waited for (RUSAGE_CHILDREN: curl).
double cpu_seconds(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Processor seconds used so far by the test server's threads: every thread
// of this process but the calling one. The calling thread runs the client,
// whose lanes come and go within one transfer and so are never among them
// (threads that ended count with the client, among them the server's helpers
// that check an upload's finishing hash).
double server_cpu_seconds() {
    double total = 0;
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
        if (e.path().filename() == self) continue;
        std::ifstream in(e.path() / "schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// Processor time of one transfer on both ends, per GiB moved.
struct CpuMark {
    double self = cpu_seconds(RUSAGE_SELF);
    double server = server_cpu_seconds();
    double children = cpu_seconds(RUSAGE_CHILDREN);

    // "client s/GiB  server s/GiB" since the mark; curl is the client when
    // it ran in between.
    std::string since(uint64_t mib) const {
        const double gib = static_cast<double>(mib) / 1024.0;
        const double server_s = server_cpu_seconds() - server;
        const double curl_s = cpu_seconds(RUSAGE_CHILDREN) - children;
        const double client_s = curl_s > 0 ? curl_s : cpu_seconds(RUSAGE_SELF) - self - server_s;
        char text[64];
        std::snprintf(text, sizeof text, "%7.2f  %7.2f", client_s / gib, server_s / gib);
        return text;
    }
};

std::vector<uint64_t> parse_lanes(const std::string& text) {
    std::vector<uint64_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    std::vector<uint64_t> lanes = {1, 4, 8, 16};
    std::string only;    // "down" or "up": that direction alone
    uint64_t small = 0;  // files of 4 KiB in a folder, instead of the big file
    // Memory-backed when the machine has it, so the disk does not set the pace.
    fs::path dir =
        (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
        "vantoro-bench-https";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--mib")
            mib = std::stoull(argv[i + 1]);
        else if (flag == "--lanes")
            lanes = parse_lanes(argv[i + 1]);
        else if (flag == "--dir")
            dir = argv[i + 1];
        else if (flag == "--only")
            only = argv[i + 1];
        else if (flag == "--small")
            small = std::stoull(argv[i + 1]);
    }
    const uint64_t size = mib << 20;
    fs::remove_all(dir);
    fs::create_directories(dir / "served");
    fs::create_directories(dir / "got");

    TestPki pki;
    auto certs = pki.issue_server("Bench CA");
    if (!certs) {
        std::fprintf(stderr, "cannot make certificates: %s\n", certs.error().to_string().c_str());
        return 1;
    }
    tls::set_added_certificates({certs->authority.der});
    auto server = HttpsServer::start(certs->server.cert, certs->server.key);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
        return 1;
    }
    auto api = std::make_unique<TicketApi>(**server);
    auto client = https_client((*server)->address());
    if (!client) return 1;
    const std::string base = (*server)->address() + "/api/v1/transfers/ticket/";
    const std::string ca_file = certs->authority.cert.string();

    if (small > 0) {
        const fs::path folder = dir / "served" / "small";
        fs::create_directories(folder);
        std::vector<uint8_t> bytes(4096);
        for (uint64_t i = 0; i < small; ++i) {
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(i * 131 + k);
            std::ofstream(folder / std::to_string(i), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        api->admit(ApiTicket{"small", false, folder});
        std::printf(
            "HTTPS ticket download of %llu files of 4 KiB on loopback, %u processors\n"
            "lanes   files/s   client s   server s (per 1,000 files)\n",
            static_cast<unsigned long long>(small), std::thread::hardware_concurrency());
        for (uint64_t l : lanes) {
            const fs::path into = dir / "got" / ("small" + std::to_string(l));
            std::vector<DownloadEntry> entries;
            for (uint64_t i = 0; i < small; ++i) {
                DownloadEntry e;
                e.remote_path = std::to_string(i);
                e.target = into / std::to_string(i);
                e.size = 4096;
                entries.push_back(std::move(e));
            }
            std::atomic<bool> stop{false};
            const double self0 = cpu_seconds(RUSAGE_SELF);
            const double server0 = server_cpu_seconds();
            auto t0 = std::chrono::steady_clock::now();
            auto end = ticket_download(*client, "small", std::move(entries), l, stop, {});
            double s = seconds_since(t0);
            const double server_s = server_cpu_seconds() - server0;
            const double client_s = cpu_seconds(RUSAGE_SELF) - self0 - server_s;
            if (!end || !end->completed) {
                std::printf("%5llu   failed: %s\n", static_cast<unsigned long long>(l),
                            end ? "not completed" : end.error().to_string().c_str());
                continue;
            }
            const double per = 1000.0 / static_cast<double>(small);
            std::printf("%5llu  %8.0f   %8.3f   %8.3f\n", static_cast<unsigned long long>(l),
                        static_cast<double>(small) / s, client_s * per, server_s * per);
            fs::remove_all(into);
        }
        api.reset();
        fs::remove_all(dir);
        return 0;
    }

    const fs::path file = dir / "served" / "big";
    if (!vantoro::bench::write_pseudo_random_file(file, size, 1)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    const std::string hex = *blake3_file_hex(file);
    api->admit(ApiTicket{"down", false, file});
    std::printf("HTTPS ticket transfers on loopback, %llu MiB, %u processors\n",
                static_cast<unsigned long long>(mib), std::thread::hardware_concurrency());

    const bool down = only.empty() || only == "down";
    const bool up = only.empty() || only == "up";
    std::printf(
        "processor seconds per GiB: the client's (curl, or this program's lanes) and the "
        "test server's\n");

    if (down) {
        CpuMark mark;
        double curl_down =
            timed_command("curl -s -o '" + (dir / "got" / "curl").string() + "' --cacert '" +
                          ca_file + "' -H 'x-vantoro-ticket: down' -r 0-" +
                          std::to_string(size - 1) + " '" + base + "content'");
        std::string cpu = mark.since(mib);
        fs::remove(dir / "got" / "curl");
        std::printf(
            "\ndownload       MiB/s   x curl   client   server\ncurl        %8.0f            %s\n",
            mib / curl_down, cpu.c_str());
        for (uint64_t l : lanes) {
            std::atomic<bool> stop{false};
            fs::path target = dir / "got" / ("big" + std::to_string(l));
            CpuMark lane_mark;
            auto t0 = std::chrono::steady_clock::now();
            auto end = ticket_download(
                *client, "down", {DownloadEntry{std::nullopt, "", target, size}}, l, stop, {});
            double s = seconds_since(t0);
            std::string lane_cpu = lane_mark.since(mib);
            if (!end || !end->completed) {
                std::printf("%2llu lanes     failed: %s\n", static_cast<unsigned long long>(l),
                            end ? "not completed" : end.error().to_string().c_str());
                continue;
            }
            bool same = blake3_file_hex(target) == hex;
            std::printf("%2llu lanes    %8.0f   %5.2f   %s%s\n", static_cast<unsigned long long>(l),
                        mib / s, curl_down / s, lane_cpu.c_str(),
                        same ? "" : "  (content differs!)");
            fs::remove(target);
        }
    }

    if (up) {
        // curl sends the file as one part of an upload whose part is the whole file.
        api->admit(ApiTicket{"curl-up", true, dir / "got", "curl", size, 1});
        std::string id;
        {
            Request r = build_request(*client, "POST", base + "uploads");
            set_ticket_header(r, "curl-up");
            set_json_body(r, upload_create_body("curl", size, 0));
            auto view = request_record(*client, std::move(r), read_view);
            if (!view) {
                std::fprintf(stderr, "%s\n", view.error().to_string().c_str());
                return 1;
            }
            id = view->id;
        }
        CpuMark mark;
        double curl_up =
            timed_command("curl -s -o /dev/null -f -X PUT -T '" + file.string() + "' --cacert '" +
                          ca_file + "' -H 'x-vantoro-ticket: curl-up' '" + base + "uploads/" + id +
                          "/part/0?checksum=" + hex + "'");
        std::string cpu = mark.since(mib);
        std::printf(
            "\nupload         MiB/s   x curl   client   server   peak MiB (client and server)\n"
            "curl        %8.0f            %s\n",
            mib / curl_up, cpu.c_str());
        for (uint64_t l : lanes) {
            std::string secret = "up" + std::to_string(l);
            api->admit(ApiTicket{secret, true, dir / "got", secret, 8u << 20, 16});
            std::atomic<uint64_t> total{0};
            reset_peak();
            CpuMark lane_mark;
            auto t0 = std::chrono::steady_clock::now();
            auto end = ticket_upload(*client, secret, {secret, file}, l, nullptr, total, {});
            double s = seconds_since(t0);
            std::string lane_cpu = lane_mark.since(mib);
            if (!end) {
                std::printf("%2llu lanes     failed: %s\n", static_cast<unsigned long long>(l),
                            end.error().to_string().c_str());
                continue;
            }
            std::printf("%2llu lanes    %8.0f   %5.2f   %s   %6.0f\n",
                        static_cast<unsigned long long>(l), mib / s, curl_up / s, lane_cpu.c_str(),
                        peak_mib());
            fs::remove(dir / "got" / secret);
        }
    }
    api.reset();
    fs::remove_all(dir);
    return 0;
}
