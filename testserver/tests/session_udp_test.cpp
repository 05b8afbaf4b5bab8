// Whole sessions over UDP lanes with the test server's transfer port: the
// session drivers connect, move the item, and fill the report.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/failing_sink.hpp"
#include "support/quiet_port.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/tcp_server.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

// Leaves tcp_addr unset, so a target built here names the UDP port alone. Tests that also want a
// TCP address add it to the returned target.
SessionTarget target_of(const UdpTicket& t) {
    SessionTarget target;
    target.conn_ids = t.ids;
    target.udp_addr = t.address;
    target.wire_secret = t.secret;
    return target;
}

// The lane count goes in through the job settings, so it passes the same conversion as the
// settings of a job. A count of 0 leaves the number of lanes to the session, which the send test
// relies on.
XferOptions session_options(uint64_t lanes) {
    JobTransferSettings job;
    job.transport = "udp";
    job.lanes = lanes;
    XferOptions o = xfer_options_for_job(job);
    o.progress = false;
    return o;
}

}  // namespace

// Path memory kept in the scratch folder of the test.
class SessionUdp : public ::testing::Test {
  protected:
    // The variable belongs to the whole process and has to be in place before a session looks for
    // its path memory. Without it the tests would read and write the state folder of whoever runs
    // them.
    void SetUp() override { ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    std::filesystem::path paths_file() const { return dir_ / "state" / "vantoro" / "paths.json"; }

    // GoogleTest builds a new fixture object for each test, so each test starts with a folder of
    // its own and no paths.json.
    ts::ScratchDir dir_;
};

TEST_F(SessionUdp, ReceivesOnOneAndFourLanes) {
    auto server = UdpServer::start({}).value();
    // The first two sizes lie on either side of 512 KiB: 524,287 is one byte short of it and
    // 524,288 is exactly that. The lane count is asked for outright in each case, so here the size
    // does not choose it.
    struct Case {
        size_t size;
        uint64_t lanes;
    } cases[] = {{524'287, 1}, {524'288, 4}, {3'000'001, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto data = ts::random_bytes(c.size, c.size);
        const auto served = dir_ / ("served-" + std::to_string(c.size));
        ts::write_file(served, data);
        UdpSessionSpec spec;
        spec.direction = UdpDirection::Download;
        spec.path = served;
        const UdpTicket ticket = server->issue(spec);

        SessionReport report;
        auto r = receive_session(target_of(ticket), {"served"},
                                 NamedDestination{dir_.path(), "got-" + std::to_string(c.size)},
                                 session_options(c.lanes), report);
        ASSERT_TRUE(r) << r.error().to_string();
        const auto got = dir_ / ("got-" + std::to_string(c.size));
        EXPECT_EQ(ts::read_file(got), data);
        EXPECT_EQ(ts::b3sum(got), ts::b3sum(served));
        EXPECT_EQ(report.protocol, "udp");
        EXPECT_EQ(report.protocol_name, "Vantoro (UDP)");
        EXPECT_EQ(report.peer, ticket.address.to_string());
        EXPECT_EQ(report.bytes, c.size);
        // The destination name carries the size, so no case can find a part file left by an
        // earlier one and continue it.
        EXPECT_EQ(report.resumed_bytes, 0u);
        EXPECT_EQ(report.lanes, c.lanes);
        EXPECT_EQ(report.verified, Verified::Equal);
        EXPECT_GT(report.seconds, 0);
        EXPECT_GT(report.mbps, 0);
        EXPECT_EQ(report.ip_packet_size, 1500u);
        // Has to be an ASSERT: the next line dereferences the optional.
        ASSERT_TRUE(report.udp_received);
        EXPECT_TRUE(report.udp_received->committed);
        // The server finishes its side on its own, so its result may come a little after
        // receive_session returns. Waiting for it lets the lane count be compared at both ends.
        auto result = server->wait_result(ticket, 10 * kSec);
        ASSERT_TRUE(result);
        // GoogleTest evaluates the streamed text only when the check fails, which is just when the
        // error is set, so the dereference is sound.
        EXPECT_FALSE(result->error) << *result->error;
        EXPECT_EQ(result->lanes, c.lanes);
    }
    // Runs this short leave the path memory alone.
    EXPECT_FALSE(std::filesystem::exists(paths_file()));
}

TEST_F(SessionUdp, SendsSmallItemsOverOneLaneWhenLanesAreAutomatic) {
    auto server = UdpServer::start({}).value();
    ts::QuietPort tcp(SOCK_STREAM, true);
    // With 0 asked for, the size decides: 524,287 bytes open one lane and 524,288 open four. A
    // count given outright wins over the size: 2,000,003 bytes stay on one lane, and 100 bytes
    // still open all four.
    struct Case {
        size_t size;
        uint64_t lanes;     // asked for
        uint64_t expected;  // opened
    } cases[] = {{524'287, 0, 1}, {524'288, 0, 4}, {2'000'003, 1, 1}, {100, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, lanes " + std::to_string(c.lanes));
        std::filesystem::remove(paths_file());  // no remembered path chooses the lanes
        const std::string name = "item-" + std::to_string(c.size);
        const auto area = dir_ / ("area-" + std::to_string(c.size));
        std::filesystem::create_directory(area);
        auto data = ts::random_bytes(c.size, c.size + 1);
        ts::write_file(dir_ / name, data);
        UdpSessionSpec spec;
        spec.direction = UdpDirection::Upload;
        // An upload's path is a folder, and the item arrives in it under its own name. That is why
        // the checks below read area / name.
        spec.path = area;
        const UdpTicket ticket = server->issue(spec);
        SessionTarget target = target_of(ticket);
        target.tcp_addr = tcp.address();  // never tried: UDP is forced

        auto source = FileSource::open(dir_ / name, true).value();
        SessionReport report;
        auto r = send_session(target, *source, session_options(c.lanes), report);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(ts::read_file(area / name), data);
        EXPECT_EQ(ts::b3sum(area / name), ts::b3sum(dir_ / name));
        EXPECT_EQ(report.protocol, "udp");
        EXPECT_EQ(report.cc, "tarnel");
        EXPECT_EQ(report.peer, ticket.address.to_string());
        EXPECT_EQ(report.bytes, c.size);
        EXPECT_EQ(report.lanes, c.expected);
        EXPECT_EQ(report.verified, Verified::Equal);
        ASSERT_TRUE(report.udp_outcome);
        EXPECT_TRUE(report.udp_outcome->finished);
        auto result = server->wait_result(ticket, 10 * kSec);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->error) << *result->error;
        EXPECT_EQ(result->lanes, c.expected);
        // A send remembers its path whatever its length, once it measured a
        // rate (a single packet measures none).
        if (c.size > 100'000) {
            // The file was removed at the top of this pass, so finding it here means this very
            // send wrote it. The 100-byte case is the one left out.
            EXPECT_TRUE(std::filesystem::exists(paths_file()));
        }
    }
    // The port lives through the whole loop, so this one check covers all four sends.
    EXPECT_FALSE(tcp.offered());
}

TEST_F(SessionUdp, StreamsTellTheSharedRouteRecordThatNoHttpsLanesRun) {
    // The server ends every session at once: only what the session did
    // before its stream stage is looked at.
    TcpServer::Options o;
    // Returns an empty result without touching the streams, so the client gets no item and
    // receive_session must fail below.
    o.runner = [](std::vector<StreamConn>, const TcpSessionSpec&) { return TcpSessionResult{}; };
    auto tcp = TcpServer::start(std::move(o)).value();
    auto udp = UdpServer::start({}).value();
    // A single path settles the mode as Off, while with two paths it stays NotYetKnown.
    struct Case {
        std::vector<std::string> paths;
        UntilMode mode;
    } cases[] = {{{"one"}, UntilMode::Off}, {{"one", "two"}, UntilMode::NotYetKnown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.size());
        UdpSessionSpec spec;
        spec.path = dir_ / "nothing";
        const UdpTicket ticket = udp->issue(spec);
        // The ticket comes from the UDP server, so the TCP server has to be told of it before the
        // client connects with its ids and secret.
        tcp->admit(ticket, TcpSessionSpec{});
        SessionTarget target = target_of(ticket);
        target.tcp_addr = tcp->address();
        XferOptions options = session_options(2);
        // session_options forces UDP, so the transport is replaced afterwards.
        options.transport = "tcp";
        // A new record for each case, so the mode read below was not left behind by the case
        // before.
        options.multi_route_share = std::make_shared<RouteShare>();
        SessionReport report;
        auto r =
            receive_session(target, c.paths, NamedDestination{dir_.path(), "got"}, options, report);
        EXPECT_FALSE(r);
        EXPECT_EQ(options.multi_route_share->mode, c.mode);
        EXPECT_EQ(report.protocol, "TCP x2");
        EXPECT_EQ(report.peer, tcp->address().to_string());
        EXPECT_EQ(report.bytes, 0u);
    }
}

TEST_F(SessionUdp, ThePartFileHasItsFullSizeOnceTheSharedRouteRecordSaysReady) {
    // HTTPS lanes write into the part file as soon as the shared record's
    // mode is On, so by then the file must be as long as the item.
    auto server = UdpServer::start({}).value();
    // 6 x 1,048,576 + 5 = 6,291,461 bytes, the length the watcher must find.
    constexpr size_t kSize = (6u << 20) + 5;
    const auto data = ts::random_bytes(kSize, 61);
    const auto served = dir_ / "served-ready";
    ts::write_file(served, data);
    UdpSessionSpec spec;
    spec.direction = UdpDirection::Download;
    spec.path = served;
    spec.max_rate = 3'000'000.0;  // about two seconds, so the record is seen while it lasts
    const UdpTicket ticket = server->issue(spec);
    XferOptions options = session_options(2);
    auto share = std::make_shared<RouteShare>();
    options.multi_route_share = share;
    // Worked out from the final name before the session starts, so the watcher knows where to look
    // without asking the session.
    const auto part = part_file_path(dir_ / "got-ready").value();

    std::atomic<bool> ended{false};
    // Written by the watcher alone and read only after the join, so it needs no lock. Left empty,
    // it means the mode was never seen as On.
    std::optional<int64_t> size_when_ready;  // -1: no part file then
    std::thread watcher([&] {
        while (!ended.load()) {
            {
                std::lock_guard lk(share->lock);
                if (share->mode == UntilMode::On) {
                    // The size is taken as soon as the mode is seen. A later look could find a
                    // file that had grown in the meantime and hide a mode set too early.
                    struct stat st{};
                    size_when_ready = ::lstat(part.c_str(), &st) == 0 ? st.st_size : -1;
                    return;
                }
            }
            // Sleeps outside the inner block, so the lock is free for the session between two
            // looks.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    SessionReport report;
    auto r = receive_session(target_of(ticket), {"served"},
                             NamedDestination{dir_.path(), "got-ready"}, options, report);
    // If the mode never becomes On, this flag is the watcher's only way out of its loop, so it
    // must be set before the join. The join in turn comes before the first ASSERT, because
    // returning with a joinable thread would end the process.
    ended = true;
    watcher.join();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(size_when_ready);
    EXPECT_EQ(*size_when_ready, static_cast<int64_t>(kSize));
    EXPECT_EQ(ts::b3sum(dir_ / "got-ready"), ts::b3sum(served));
}
