// vantoro-https-get: downloads the one file a ticket serves over the ticket
// API on N lanes and prints what moved as one JSON line on standard output.
// The path benchmark runs it on one side of an emulated path, with the test
// server's HTTPS side on the other.
//
//   vantoro-https-get --address https://HOST:PORT --secret S --ca FILE
//                     --out FILE --size BYTES [--lanes N]
//
// The line: {"bytes":N,"seconds":S,"error":null|"text"}. Exit status 0 when
// the whole file arrived, 1 when the download failed, 2 for bad arguments.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/json_writer.hpp"

using namespace vantoro;
namespace fs = std::filesystem;

namespace {

struct Args {
    std::string address, secret;
    fs::path ca, out;
    uint64_t size = 0;
    uint64_t lanes = 8;
};

std::optional<uint64_t> number(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        if (flag == "--address") {
            a.address = value;
        } else if (flag == "--secret") {
            a.secret = value;
        } else if (flag == "--ca") {
            a.ca = value;
        } else if (flag == "--out") {
            a.out = value;
        } else if (flag == "--size" || flag == "--lanes") {
            auto n = number(value);
            if (!n) return std::nullopt;
            (flag == "--size" ? a.size : a.lanes) = *n;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || a.address.empty() || a.secret.empty() || a.ca.empty() || a.out.empty())
        return std::nullopt;
    return a;
}

int report(uint64_t bytes, double seconds, const std::optional<std::string>& error) {
    json::Writer w;
    w.begin_object()
        .field("bytes", bytes)
        .field("seconds", seconds)
        .field("error", error)
        .end_object();
    std::printf("%s\n", w.take().c_str());
    return error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: vantoro-https-get --address https://HOST:PORT --secret S --ca FILE "
                     "--out FILE --size BYTES [--lanes N]\n");
        return 2;
    }
    tls::set_added_certificates(tls::read_pem_certificates(args->ca));
    const auto t0 = std::chrono::steady_clock::now();
    auto client = receive::https_client(args->address);
    if (!client) return report(0, 0, client.error().to_string());
    std::atomic<bool> stop{false};
    auto end = receive::ticket_download(
        *client, args->secret, {receive::DownloadEntry{std::nullopt, "", args->out, args->size}},
        args->lanes, stop, {});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!end) return report(0, seconds, end.error().to_string());
    if (!end->completed) return report(end->bytes, seconds, std::string("not completed"));
    return report(end->bytes, seconds, std::nullopt);
}
