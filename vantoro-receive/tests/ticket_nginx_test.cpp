// A download from a Range server that shares no code with ours: Debian's
// nginx, run as the test's own process on a loopback port picked now, with
// its configuration, logs and files in a scratch folder.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/https_fixture.hpp"
#include "support/scratch.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/testserver/process.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;
using engine::test_support::b3sum;
using engine::test_support::random_bytes;
using engine::test_support::ScratchDir;
using engine::test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Reads the raw bytes without skipping whitespace. A file that cannot be opened gives an empty
// string rather than an error, so this can also be used inside failure messages.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ticket API's content and done endpoints for one file, behind the
// ticket's secret.
std::string nginx_config(const fs::path& dir, uint16_t port, const CertFiles& leaf,
                         const fs::path& served, const std::string& secret) {
    // nginx exposes the X-Vantoro-Ticket header as this variable, and a request without the header
    // compares as empty and gets 401 too. The secret is pasted between quotes, so it must hold no
    // quote or dollar sign.
    const std::string check =
        "    if ($http_x_vantoro_ticket != \"" + secret + "\") { return 401; }\n";
    // With both switches off nginx stays one foreground process, so the child that the test spawns
    // is the server itself. Paths go in unquoted: a space or semicolon in the scratch path would
    // split a directive.
    return "daemon off;\nmaster_process off;\n"
           "pid " +
           (dir / "nginx.pid").string() +
           ";\n"
           "error_log " +
           (dir / "error.log").string() +
           " info;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  access_log " +
           (dir / "access.log").string() +
           ";\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port) +
           " ssl;\n"
           "    ssl_certificate " +
           leaf.cert.string() +
           ";\n"
           "    ssl_certificate_key " +
           leaf.key.string() +
           ";\n"
           "    keepalive_requests 10000;\n"
           "    location = /api/v1/transfers/ticket/content {\n" +
           check +
           "      default_type application/octet-stream;\n"
           "      alias " +
           served.string() +
           ";\n"
           "    }\n"
           "    location = /api/v1/transfers/ticket/done {\n" +
           check +
           "      default_type application/json;\n"
           "      return 200 '{}';\n"
           "    }\n"
           "  }\n"
           "}\n";
}

TEST(IndependentRangeServer, DownloadFromNginxOnFourLanes) {
    ScratchDir dir;
    TestPki pki;
    auto certs = pki.issue_server("Vantoro Test CA");
    ASSERT_TRUE(certs) << certs.error().to_string();
    const auto& leaf = certs->server;
    // The leaf is signed by an authority made a moment ago, so the client can verify nginx only
    // once that authority is added.
    tls::set_added_certificates({certs->authority.der});

    // 5 MiB and 3 bytes, so the file does not end on a MiB boundary. Cut at 1 MiB that is five
    // full pieces and one of 3 bytes, the six ranged answers counted below.
    const uint64_t size = (5u << 20) + 3;
    write_file(dir / "served", random_bytes(size, 9));
    auto port = testserver::free_loopback_port();
    ASSERT_TRUE(port) << port.error().to_string();
    {
        // The block closes the stream, so the whole configuration is on disk before nginx starts
        // and reads it.
        std::ofstream out(dir / "nginx.conf");
        out << nginx_config(dir.path(), *port, leaf, dir / "served", "nginx-secret");
    }
    // -e and -p keep every file it writes inside the scratch folder.
    auto nginx = testserver::ChildProcess::spawn(
        {"nginx", "-p", (dir / "").string(), "-e", (dir / "error.log").string(), "-c",
         (dir / "nginx.conf").string()},
        dir / "nginx.out");
    ASSERT_TRUE(nginx) << nginx.error().to_string();
    // Spawning only starts the process. A configuration that nginx rejects shows up here as a port
    // that never listens, with the reason in error.log.
    auto up = testserver::wait_for_listener(*port, 10'000);
    ASSERT_TRUE(up) << up.error().to_string() << "\n" << text_of(dir / "error.log");

    auto client = https_client("https://127.0.0.1:" + std::to_string(*port));
    ASSERT_TRUE(client) << client.error().to_string();
    std::atomic<bool> stop{false};
    auto end =
        ticket_download(*client, "nginx-secret",
                        {DownloadEntry{std::nullopt, "", dir / "got" / "file", size}}, 4, stop, {});
    ASSERT_TRUE(end) << end.error().to_string() << "\n" << text_of(dir / "error.log");
    EXPECT_TRUE(end->completed);
    EXPECT_EQ(b3sum(dir / "got" / "file"), b3sum(dir / "served"));

    // Every piece came as a ranged answer, then one "done".
    const std::string log = text_of(dir / "access.log");
    // In nginx's default log format the status follows the quoted request, so the closing quote in
    // the pattern keeps a body size of 206 from being counted.
    size_t ranged = 0;
    for (size_t at = log.find("\" 206 "); at != std::string::npos; at = log.find("\" 206 ", at + 1))
        ++ranged;
    EXPECT_EQ(ranged, 6u) << log;
    EXPECT_NE(log.find("POST /api/v1/transfers/ticket/done HTTP/1.1\" 200"), std::string::npos)
        << log;

    // Another ticket's secret is refused before anything is written.
    auto refused = ticket_download(*client, "other",
                                   {DownloadEntry{std::nullopt, "", dir / "got" / "other", size}},
                                   1, stop, {});
    ASSERT_FALSE(refused);
    // The 401 comes from the check in the configuration: path, size and client are as before, and
    // only the secret differs.
    EXPECT_EQ(refused.error().find_detail<Refused>()->status, 401);
    EXPECT_FALSE(fs::exists(dir / "got" / "other"));
    // The added authorities outlive this test's objects, so the list is emptied for whatever runs
    // next in the process.
    tls::set_added_certificates({});
}

}  // namespace
