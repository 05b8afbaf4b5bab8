// Delta copy over HTTPS on loopback: a file changed in 20 places (1 % of it
// in all) downloaded and uploaded through the test server's ticket API, with
// and without the delta preparation. Prints the bytes that crossed the
// connection and the seconds each took, local chunking included.
//
//   vantoro-bench-delta_https [--mib N] [--dir DIR]

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pseudo_random_file.hpp"
#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/receive/delta/delta.hpp"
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

constexpr int kChanges = 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The file with `kChanges` evenly spread stretches overwritten, 1 % of it
// in all.
bool change_file(const fs::path& path, uint64_t size) {
    // Opening with both in and out keeps the existing bytes and fails if the file is missing; out
    // alone would truncate it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    // For 1 GiB this is 1,073,741,824 / 100 / 20 = 536,870 bytes per stretch, about 10.2 MiB over
    // all 20.
    const uint64_t each = size / 100 / kChanges;
    std::vector<char> noise(each);
    for (int i = 0; i < kChanges; ++i) {
        for (auto& c : noise) c = static_cast<char>(std::rand());
        // Each stretch begins in the middle of its twentieth of the file. For 1 GiB the last
        // starts at 53,687,091 * 19 + 26,843,545 = 1,046,898,274 and stops well before the end, so
        // the file keeps its size, which the download entry and the percentages rely on.
        f.seekp(static_cast<std::streamoff>(size / kChanges * i + size / kChanges / 2));
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    return static_cast<bool>(f);
}

void row(const char* what, uint64_t moved, uint64_t size, double s, bool same) {
    std::printf("%-22s %10.1f %7.2f %%  %7.2f%s\n", what, moved / 1048576.0, 100.0 * moved / size,
                s, same ? "" : "  (content differs!)");
}

const engine::StepReport kQuiet = [](engine::StepKind, uint64_t, uint64_t) { return true; };

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    fs::path dir =
        (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
        "vantoro-bench-delta-https";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--mib")
            mib = std::stoull(argv[i + 1]);
        else if (flag == "--dir")
            dir = argv[i + 1];
    }
    const uint64_t size = mib << 20;
    // Whatever the directory holds is deleted here and again at the end, so --dir must name one
    // that belongs to the benchmark alone.
    fs::remove_all(dir);
    for (const char* sub : {"served", "got", "up-delta", "up-plain", "local"})
        fs::create_directories(dir / sub);

    TestPki pki;
    auto certs = pki.issue_server("Bench CA");
    if (!certs) return 1;
    // The server's certificate comes from this run's own authority, so that authority is added
    // before the client is made.
    tls::set_added_certificates({certs->authority.der});
    auto server = HttpsServer::start(certs->server.cert, certs->server.key);
    if (!server) return 1;
    auto api = std::make_unique<TicketApi>(**server);
    auto client = https_client((*server)->address());
    if (!client) return 1;

    // Old and new versions of the file.
    const fs::path old_file = dir / "local" / "old";
    const fs::path new_file = dir / "served" / "new";
    // Both files are written with the same arguments and only the served one is then changed, so
    // they differ in the overwritten stretches alone.
    if (!vantoro::bench::write_pseudo_random_file(old_file, size, 7) ||
        !vantoro::bench::write_pseudo_random_file(new_file, size, 7) ||
        !change_file(new_file, size))
        return 1;
    // A failed hash gives an empty string here but "?" in the checks below, so two failures never
    // count as equal content.
    const std::string want = blake3_file_hex(new_file).value_or("");
    engine::Ticket ticket;
    ticket.h = (*server)->address().substr(8);
    ticket.i = {1};

    std::printf(
        "Delta over HTTPS on loopback, %llu MiB changed in %d places (1 %%), %u processors\n\n",
        static_cast<unsigned long long>(mib), kChanges, std::thread::hardware_concurrency());
    std::printf("%-22s %10s %9s  %7s\n", "", "MiB moved", "of file", "seconds");

    // Downloads: into a copy of the old version, and into an empty folder.
    api->admit(ApiTicket{"down", false, new_file});
    ticket.s = "down";
    struct stat st{};
    ::stat(new_file.c_str(), &st);
    for (bool delta : {false, true}) {
        const fs::path target = dir / "got" / (delta ? "delta" : "plain");
        if (delta) fs::copy_file(old_file, target);
        // Both passes use the ticket "down", whose byte count carries over from one to the next,
        // so each pass subtracts what was there before it.
        const uint64_t before = api->content_bytes("down");
        // The old copy is already in place, so the clock covers the delta preparation and the
        // transfer but not the copying.
        auto t0 = std::chrono::steady_clock::now();
        if (delta) {
            // The preparation gets the same target path as the download after it. If it fails, the
            // error is printed and the download still runs, in the same timed span.
            auto prep = https_delta_download(*client, ticket, target, std::nullopt, kQuiet);
            if (!prep) std::printf("delta failed: %s\n", prep.error().to_string().c_str());
        }
        std::atomic<bool> stop{false};
        auto end = ticket_download(
            *client, "down", {DownloadEntry{st.st_mtim.tv_sec, "", target, size}}, 8, stop, {});
        const double s = seconds_since(t0);
        if (!end || !end->completed) {
            std::printf("download failed\n");
            continue;
        }
        row(delta ? "download, delta" : "download, whole", api->content_bytes("down") - before,
            size, s, blake3_file_hex(target).value_or("?") == want);
        fs::remove(target);
    }

    // Uploads: to a server holding the old version, and to one holding none.
    for (bool delta : {false, true}) {
        // The secret names both the ticket and its folder, which was created above under the same
        // name. As each upload has a ticket of its own, no earlier byte count needs subtracting.
        const std::string secret = delta ? "up-delta" : "up-plain";
        const fs::path area = dir / secret;
        // The old version goes in under the name `upload`, the same path the finished upload is
        // hashed at below.
        if (delta) fs::copy_file(old_file, area / "upload");
        api->admit(ApiTicket{secret, true, area});
        ticket.s = secret;
        auto t0 = std::chrono::steady_clock::now();
        if (delta) {
            auto prep = https_delta_upload(*client, ticket, new_file, std::nullopt, kQuiet);
            if (!prep) std::printf("delta failed: %s\n", prep.error().to_string().c_str());
        }
        std::atomic<uint64_t> total{0};
        auto end = ticket_upload(*client, secret, {"", new_file}, 8, nullptr, total, {});
        const double s = seconds_since(t0);
        if (!end) {
            std::printf("upload failed: %s\n", end.error().to_string().c_str());
            continue;
        }
        row(delta ? "upload, delta" : "upload, whole", api->part_bytes(secret), size, s,
            blake3_file_hex(area / "upload").value_or("?") == want);
        fs::remove_all(area);
    }
    // The upload tickets set only their first three fields, so a default ApiTicket shows the part
    // size they were admitted with.
    std::printf("\n(upload parts of %llu MiB: a change touches at least one whole part)\n",
                static_cast<unsigned long long>(ApiTicket{}.part_bytes >> 20));
    // The API goes first, as its tickets point into the directory removed next.
    api.reset();
    fs::remove_all(dir);
    return 0;
}
