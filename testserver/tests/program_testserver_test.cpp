// The test server as a program: the tickets it prints work, the ports and
// bind address are the ones asked for, and it stops cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/failing_sink.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/portal/records.hpp"
#include "vantoro/testserver/process.hpp"
#include "vantoro/testserver/wire_secret.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_value.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

// Starts the test server as a child process whose output goes to a log file, then acts on what it
// printed as a client would. The log is the only channel back: a test spawns the program, waits
// for the "ready" line, then picks ticket, https and portal lines out of the log by their prefix.
// The links lead to real transfers run from this process, and the https address is reached with
// curl or the receive client. The last test needs no running server; it runs the program to its
// end and reads the error.
std::string program() {
    return VANTORO_TESTSERVER_PROGRAM;
}

// A file that cannot be opened reads as an empty string, so the log can be polled before it
// exists.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the log holds a line that begins with `prefix`; that line.
std::string wait_line(const std::filesystem::path& log, const std::string& prefix) {
    // Stays empty when no line matched in time, which is why callers compare the result with "".
    std::string found;
    test_time::eventually(
        [&] {
            // The whole log is read afresh on each poll and the first matching line wins, so a
            // prefix that occurs several times gives the earliest line.
            std::istringstream lines(read_text(log));
            // The comma in the return first copies the line to `found` and then yields true, which
            // ends the polling.
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(prefix, 0) == 0) return found = line, true;
            return false;
        },
        std::chrono::seconds(20));
    return found;
}

// The HTTPS address and the authority's certificate file the program printed.
std::pair<std::string, std::string> https_of(const std::filesystem::path& log) {
    // The 6 is the length of "https ", so the stream starts at the address. Callers wait for
    // "ready" before they come here.
    std::istringstream https(wait_line(log, "https ").substr(6));
    std::string address, authority;
    // Extraction splits at white space, so neither the address nor the certificate path may hold a
    // space.
    https >> address >> authority;
    return {address, authority};
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(Program, PrintsWorkingTicketsOnTheAskedPortsAndStopsOnSigterm) {
    ts::ScratchDir dir;
    std::filesystem::create_directories(dir / "serve");
    const auto data = ts::random_bytes(2'000'000, 7);
    // The space in the name matters: a ticket line ends with the name, so only the link may be
    // read up to the next space.
    ts::write_file(dir / "serve" / "one file.bin", data);
    const auto inner = ts::random_bytes(300'000, 8);
    ts::write_text(dir / "serve" / "album" / "top.txt", "top");
    std::filesystem::create_directories(dir / "serve" / "album" / "inner");
    ts::write_file(dir / "serve" / "album" / "inner" / "x.bin", inner);
    // Both ports are chosen before the program starts, because they go in as arguments and are
    // compared with the ticket's fields later.
    const uint16_t tcp_port = free_loopback_port().value();
    const uint16_t udp_port = free_loopback_port().value();
    const auto log = dir / "log.txt";
    auto child = ChildProcess::spawn(
        {program(), "--serve", (dir / "serve").string(), "--uploads", (dir / "up").string(),
         "--bind", "127.0.0.1", "--udp-port", std::to_string(udp_port), "--tcp-port",
         std::to_string(tcp_port), "--lanes", "2"},
        log);
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_NE(wait_line(log, "ready"), "") << read_text(log);

    const std::string down = wait_line(log, "ticket download ");
    const std::string up = wait_line(log, "ticket upload ");
    ASSERT_NE(up, "");
    // The test never creates this folder, so its presence shows that the program made it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "up"));
    // Reading one word after the prefix gives the link alone and leaves the name behind.
    std::istringstream fields(down.substr(std::string("ticket download ").size()));
    std::string link;
    fields >> link;
    // "one file.bin" is 12 characters long, so this compares the end of the line, space included.
    EXPECT_EQ(down.substr(down.size() - 12), "one file.bin");
    auto ticket = parse_ticket(link);
    ASSERT_TRUE(ticket) << ticket.error().to_string();
    EXPECT_EQ(ticket->d, "download");
    EXPECT_EQ(ticket->n, "one file.bin");
    EXPECT_EQ(ticket->b, data.size());
    EXPECT_EQ(ticket->h, "127.0.0.1");
    EXPECT_EQ(ticket->p, udp_port);
    EXPECT_EQ(ticket->t, tcp_port);
    // One id for each of the two lanes asked for with --lanes 2.
    EXPECT_EQ(ticket->i.size(), 2u);

    // The printed ticket downloads the file, and its link works a second time.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        LaneTarget target;
        target.peer = SocketAddress::loopback_v4(ticket->p);
        target.secret = wire_secret_of(ticket->s);
        target.ids = ticket->i;
        target.lanes = 2;
        // Connected anew in each run, since the lanes are moved into the receive below and cannot
        // be used again.
        auto lanes = connect_lanes(target);
        ASSERT_TRUE(lanes) << lanes.error().to_string();
        XferOptions o;
        o.verify = true;
        // Each run writes a file of its own, got0.bin and then got1.bin, so the second comparison
        // cannot pass on the first run's bytes.
        const std::string name = "got" + std::to_string(run) + ".bin";
        ReceivedItemHandler handler(o, NamedDestination{dir.path(), name});
        ReceiveLanesSettings rs;
        rs.verify = true;
        auto received = run_receive_lanes(std::move(*lanes), handler, rs);
        ASSERT_TRUE(received.result) << received.result.error().to_string();
        EXPECT_EQ(ts::read_file(dir / name), data);
        // Seen by the server before the next run uses the link again.
        test_time::eventually([&] {
            // Run 0 waits for one logged session and run 1 for two. The line break in the text
            // makes the name end its line.
            return count_of(read_text(log), "session download udp ok one file.bin\n") >
                   static_cast<size_t>(run);
        });
    }
    // Exactly two, so a session logged twice would fail here although the wait above was content
    // with more.
    EXPECT_EQ(count_of(read_text(log), "session download udp ok one file.bin\n"), 2u)
        << read_text(log);

    // And over the TCP port, 4 streams.
    SessionTarget target;
    target.conn_ids = ticket->i;
    target.udp_addr = SocketAddress::loopback_v4(ticket->p);
    // The TCP port is optional in a ticket, hence the dereference; the comparison with tcp_port
    // above has already looked at it.
    target.tcp_addr = SocketAddress::loopback_v4(*ticket->t);
    target.wire_secret = wire_secret_of(ticket->s);
    XferOptions tcp;
    tcp.transport = "tcp";
    tcp.streams = 4;
    SessionReport report;
    auto over_tcp =
        receive_session(target, {ticket->n}, NamedDestination{dir.path(), "tcp.bin"}, tcp, report);
    ASSERT_TRUE(over_tcp) << over_tcp.error().to_string();
    EXPECT_EQ(report.protocol, "TCP x4");
    EXPECT_EQ(ts::read_file(dir / "tcp.bin"), data);
    EXPECT_NE(wait_line(log, "session download tcp ok one file.bin"), "");

    // Every folder below the served one has a ticket of its own, version 2:
    // its entries arrive as a set of files.
    std::string album;
    {
        std::istringstream lines(read_text(log));
        // " album" with its leading space does not match the line for "album/inner", which ends
        // differently. If several lines matched, the last would be kept.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("ticket download ") && line.ends_with(" album")) album = line;
    }
    ASSERT_NE(album, "") << read_text(log);
    EXPECT_NE(read_text(log).find(" album/inner\n"), std::string::npos);
    // Cuts out the link: 16 is the length of "ticket download " and 6 that of " album".
    auto folder = parse_ticket(album.substr(16, album.size() - 16 - 6));
    ASSERT_TRUE(folder) << folder.error().to_string();
    EXPECT_EQ(folder->v, 2);
    EXPECT_EQ(folder->n, "album");
    // Strictly more than the 300,000 bytes of x.bin, because the folder holds top.txt as well.
    EXPECT_GT(folder->b, inner.size());
    // Only the ids and the secret change. The addresses stay those of the file's ticket, so this
    // also shows that both tickets are served on the same port.
    target.conn_ids = folder->i;
    target.wire_secret = wire_secret_of(folder->s);
    auto folder_got = receive_session(target, {folder->n},
                                      NamedDestination{dir.path(), "album-got"}, tcp, report);
    ASSERT_TRUE(folder_got) << folder_got.error().to_string();
    // The entries lie directly in album-got, with no "album" level between.
    EXPECT_EQ(ts::read_file(dir / "album-got" / "inner" / "x.bin"), inner);
    EXPECT_EQ(read_text(dir / "album-got" / "top.txt"), "top");

    // And through the ticket API on the port the ticket names, which an
    // independent client reaches with the authority the server wrote out.
    const auto [address, authority] = https_of(log);
    EXPECT_EQ(address, "https://127.0.0.1:" + std::to_string(ticket->w));
    // A curl range includes both ends, so 5-14 asks for ten bytes. The iterators below leave out
    // their end, hence 15 there.
    const auto got =
        ts::run_command("curl -s --cacert '" + authority + "' -H 'x-vantoro-ticket: " + ticket->s +
                        "' -r 5-14 " + address + "/api/v1/transfers/ticket/content");
    EXPECT_EQ(got.out, std::string(data.begin() + 5, data.begin() + 15));

    const int status = child->terminate(SIGTERM);
    // A process ended by the signal itself would not count as exited, so this shows that the
    // program caught SIGTERM and returned by itself.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(read_text(log).find("\nstopped\n"), std::string::npos);
}

TEST(Program, HandsOutADropBoxOfItsReceivePortal) {
    ts::ScratchDir dir;
    std::filesystem::create_directories(dir / "serve");
    const auto log = dir / "log.txt";
    auto child = ChildProcess::spawn({program(), "--serve", (dir / "serve").string(), "--uploads",
                                      (dir / "up").string(), "--portal", (dir / "portal").string()},
                                     log);
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_NE(wait_line(log, "ready"), "") << read_text(log);
    const auto [address, authority] = https_of(log);
    std::istringstream portal(wait_line(log, "portal ").substr(7));
    std::string link, folder;
    portal >> link >> folder;
    EXPECT_EQ(folder, (dir / "portal").string());

    // The link carries the portal's host and a redeem code that works once.
    ASSERT_TRUE(link.starts_with("vantoro://"));
    auto bytes = base64url_decode(link.substr(10));
    ASSERT_TRUE(bytes);
    auto envelope = json::parse(std::string(bytes->begin(), bytes->end()));
    // The order of the conditions matters: parsing must have succeeded before the value is looked
    // at, and the size is checked before items 1, 3 and 7 are read.
    ASSERT_TRUE(envelope && envelope->is_array() && envelope->items().size() == 8);
    EXPECT_EQ(envelope->items()[1].as_string(), address.substr(8));
    EXPECT_EQ(envelope->items()[7].as_string(), "receive");
    auto trusted = tls::pem_certificates_strict(read_text(authority));
    ASSERT_TRUE(trusted);
    // The client must accept the authority the server wrote out, so it is added before the first
    // request.
    tls::set_added_certificates(*trusted);
    auto client = receive::https_client(address);
    ASSERT_TRUE(client);
    // Builds a new request on each call, since the old one is moved away, but with the same code
    // from item 3. The second call therefore tests the code and not the request.
    auto redeem = [&] {
        auto r =
            receive::build_request(*client, "POST", address + "/api/v1/receive/desktop/redeem");
        receive::set_json_body(r, json::Value::object({{"code", envelope->items()[3]}}));
        return receive::request_record(*client, std::move(r), receive::read_redeemed);
    };
    auto first = redeem();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->send.name, "Test drop box");
    EXPECT_FALSE(redeem());
    // The added certificates are not tied to this test's scope, so they are emptied for the tests
    // that run after it in the same process.
    tls::set_added_certificates({});
}

TEST(Program, OffersTheCapabilitiesItIsGivenAndNamesItsUpload) {
    ts::ScratchDir dir;
    std::filesystem::create_directories(dir / "serve");
    const auto log = dir / "log.txt";
    // The doubled comma leaves an empty entry in the list. The version answer checked below must
    // name just the two real ones, in the order given.
    auto child = ChildProcess::spawn(
        {program(), "--serve", (dir / "serve").string(), "--uploads", (dir / "up").string(),
         "--capabilities", "ticket-https,,multi-route", "--upload-name", "got.bin"},
        log);
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_NE(wait_line(log, "ready"), "") << read_text(log);
    const auto [address, authority] = https_of(log);
    const auto version =
        ts::run_command("curl -s --cacert '" + authority + "' " + address + "/api/v1/version");
    EXPECT_NE(version.out.find(R"("capabilities":["ticket-https","multi-route"])"),
              std::string::npos)
        << version.out;
    // The one-file upload's ticket names the file it arrives as.
    std::istringstream upload(wait_line(log, "ticket upload ").substr(14));
    std::string link;
    upload >> link;
    auto ticket = parse_ticket(link);
    ASSERT_TRUE(ticket) << ticket.error().to_string();
    EXPECT_EQ(ticket->n, "got.bin");
}

TEST(Program, RefusesBadArguments) {
    ts::ScratchDir dir;
    const std::string serve = dir.path().string();
    // Each row breaks one thing: missing arguments, a port one above the 16-bit limit of 65535, a
    // port that is no number, a host name in place of an address, a folder that does not exist, an
    // unknown option, and an upload name with a slash.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--serve", serve},
        {"--serve", serve, "--uploads", serve, "--udp-port", "65536"},
        {"--serve", serve, "--uploads", serve, "--tcp-port", "x1"},
        {"--serve", serve, "--uploads", serve, "--bind", "localhost"},
        {"--serve", (dir / "missing").string(), "--uploads", serve},
        {"--serve", serve, "--uploads", serve, "--what"},
        {"--serve", serve, "--uploads", serve, "--upload-name", "a/b"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_program(argv, dir / "log.txt");
        ASSERT_FALSE(r);
        // The program's own complaint, not a failure to start it.
        const std::string text = r.error().to_string();
        // The search for the program's name starts at " failed: ", because the command quoted
        // before it could contain the same name and would match even if the program had said
        // nothing.
        const size_t out = text.find(" failed: ");
        ASSERT_NE(out, std::string::npos) << text;
        EXPECT_NE(text.find("vantoro-testserver", out), std::string::npos) << text;
        // Removed so that the next case cannot be matched against this one's output.
        std::filesystem::remove(dir / "log.txt");
    }
}

}  // namespace
