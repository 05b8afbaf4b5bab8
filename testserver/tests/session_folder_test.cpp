// Folders over the test server's transfer ports, both ways, over UDP lanes
// and TCP streams: the same tree arrives, byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scratch.hpp"
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/tree_source.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/wire_secret.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSec = 1'000'000'000;

SessionTarget target_of(const std::string& link) {
    auto t = parse_ticket(link).value();
    SessionTarget target;
    target.conn_ids = t.i;
    target.udp_addr = SocketAddress::loopback_v4(t.p);
    if (t.t) target.tcp_addr = SocketAddress::loopback_v4(*t.t);
    target.wire_secret = wire_secret_of(t.s);
    return target;
}

XferOptions options_for(const std::string& transport) {
    XferOptions o;
    o.transport = transport;
    o.lanes = 4;
    o.streams = 4;
    o.verify = true;
    o.resume = true;
    return o;
}

void make_tree(const fs::path& top) {
    for (int i = 0; i < 600; ++i) {
        const fs::path p = top / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i));
        fs::create_directories(p.parent_path());
        ts::write_file(p, ts::random_bytes(static_cast<size_t>(i * 13 % 5000), i));
    }
    ts::write_file(top / "large.bin", ts::random_bytes(6'000'000, 7));
    ts::write_file(top / "empty", {});
    fs::create_directories(top / "hollow" / "deeper");
}

std::vector<std::string> files_below(const fs::path& p) {
    std::vector<std::string> out;
    list_folder_recursive(p, "", out);
    sort_names(out);
    return out;
}

void expect_same_tree(const fs::path& a, const fs::path& b) {
    auto fa = files_below(a);
    ASSERT_EQ(fa, files_below(b));
    for (const auto& f : fa) ASSERT_EQ(ts::read_file(a / f), ts::read_file(b / f)) << f;
    EXPECT_EQ(ts::b3sum(a / "large.bin"), ts::b3sum(b / "large.bin"));
    EXPECT_TRUE(fs::is_directory(b / "hollow" / "deeper"));
}

class SessionFolder : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    ts::ScratchDir dir_;
};

}  // namespace

TEST_F(SessionFolder, DownloadsAndUploadsOverLanesAndStreams) {
    auto server = TransferServer::start().value();
    const fs::path served = dir_ / "served";
    make_tree(served);
    fs::create_directories(dir_ / "area");
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        TransferSpec down;
        down.direction = UdpDirection::Download;
        down.path = served;
        const auto dt = server->issue(down);
        const std::string got = "got-" + transport;
        SessionReport report;
        auto received = receive_session(target_of(dt.link()), {"served"},
                                        NamedDestination{dir_.path(), got},
                                        options_for(transport), report);
        ASSERT_TRUE(received) << received.error().to_string();
        EXPECT_EQ(report.verified, Verified::Equal);
        // The folder's entries are the top level of the item.
        expect_same_tree(served, dir_ / got);
        auto dr = server->wait_result(dt, 10 * kSec);
        ASSERT_TRUE(dr);
        ASSERT_FALSE(dr->error) << *dr->error;

        TransferSpec up;
        up.direction = UdpDirection::Upload;
        up.path = dir_ / "area";
        up.name = "up-" + transport;
        const auto ut = server->issue(up);
        auto list = build_tree_index({served}, "served", {});
        ASSERT_TRUE(list);
        TreeSource source(std::make_shared<const SendList>(std::move(*list)), true);
        SessionReport sent_report;
        auto sent = send_session(target_of(ut.link()), source, options_for(transport), sent_report);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(sent_report.verified, Verified::Equal);
        auto ur = server->wait_result(ut, 10 * kSec);
        ASSERT_TRUE(ur);
        ASSERT_FALSE(ur->error) << *ur->error;
        expect_same_tree(served, dir_ / "area" / up.name / "served");
    }
}
