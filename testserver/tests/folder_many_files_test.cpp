// A folder of ten thousand small files and a few large ones, over the test
// server's transfer ports both ways, over four UDP lanes and four TCP
// streams: the same folders and byte-equal files arrive, and the stream's
// hash on the hashing side is the b3sum of the packed stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "session_target.hpp"
#include "support/scratch.hpp"
#include "support/tree_checks.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/served_item.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

using vantoro::testserver::test_support::target_of;

constexpr int kSmallFiles = 10'000;

// Small files (every 97th one empty) in 100 folders, half of them a level
// deeper; three files of tens of MiB; an empty file; empty folders.
void make_tree(const fs::path& top) {
    for (int d = 0; d < 100; ++d) fs::create_directories(top / ("d" + std::to_string(d)) / "x");
    for (int i = 0; i < kSmallFiles; ++i) {
        const fs::path folder = top / ("d" + std::to_string(i % 100)) / (i % 2 ? "" : "x");
        const size_t size = i % 97 == 0 ? 0 : static_cast<size_t>(i * 7919 % 6000);
        ts::write_file(folder / ("f" + std::to_string(i)), ts::random_bytes(size, i));
    }
    ts::write_file(top / "large-1.bin", ts::random_bytes(32 * 1024 * 1024 + 17, 1));
    ts::write_file(top / "large-2.bin", ts::random_bytes(20 * 1024 * 1024, 2));
    ts::write_file(top / "d7" / "large-3.bin", ts::random_bytes(12 * 1024 * 1024 - 5, 3));
    ts::write_file(top / "empty", {});
    fs::create_directories(top / "hollow" / "deeper");
    fs::create_directories(top / "d3" / "hollow");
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

// The trees live in memory when the system offers a memory file system:
// on a disk that other work shares, making, syncing and removing tens of
// thousands of files took up to a minute; the disk's own paths are tested
// elsewhere.
fs::path scratch_base() {
    std::error_code ec;
    if (::access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

}  // namespace

class FolderManyFiles : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    ts::ScratchDir dir_{scratch_base()};
};

TEST_F(FolderManyFiles, MovesWholeBothWaysOverLanesAndStreams) {
    auto server = TransferServer::start().value();
    const fs::path served = dir_ / "served";
    make_tree(served);
    const auto want = ts::tree_listing(served);
    ASSERT_EQ(want.size(), kSmallFiles + 3u + 1u + 100u * 2 + 3u);
    // A download's top level is the folder's entries; an upload's is the chosen folder.
    const std::string down_hash =
        ts::packed_b3sum(served_folder_list(served).value(), dir_ / "packed");
    auto up_list = build_tree_index({served}, "served", {});
    ASSERT_TRUE(up_list);
    const std::string up_hash = ts::packed_b3sum(*up_list, dir_ / "packed");
    ASSERT_FALSE(down_hash.empty());
    ASSERT_FALSE(up_hash.empty());
    fs::create_directories(dir_ / "area");

    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        TransferSpec down;
        down.path = served;
        const auto dt = server->issue(down);
        const std::string got = "got-" + transport;
        SessionReport report;
        auto received =
            receive_session(target_of(dt.link()), {"served"}, NamedDestination{dir_.path(), got},
                            options_for(transport), report);
        ASSERT_TRUE(received) << received.error().to_string();
        EXPECT_EQ(report.verified, Verified::Equal);
        EXPECT_EQ(report.blake3, down_hash);
        auto dr = server->wait_result(dt, 30 * kSec);
        ASSERT_TRUE(dr);
        ASSERT_FALSE(dr->error) << *dr->error;
        EXPECT_EQ(ts::tree_listing(dir_ / got), want);
        fs::remove_all(dir_ / got);

        TransferSpec up;
        up.direction = UdpDirection::Upload;
        up.version = 2;
        up.path = dir_ / "area";
        up.name = "up-" + transport;
        const auto ut = server->issue(up);
        TreeSource source(std::make_shared<const SendList>(*up_list), true);
        SessionReport sent_report;
        auto sent = send_session(target_of(ut.link()), source, options_for(transport), sent_report);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(sent_report.verified, Verified::Equal);
        EXPECT_EQ(sent_report.blake3, up_hash);
        auto ur = server->wait_result(ut, 30 * kSec);
        ASSERT_TRUE(ur);
        ASSERT_FALSE(ur->error) << *ur->error;
        EXPECT_EQ(ts::tree_listing(dir_ / "area" / up.name / "served"), want);
        fs::remove_all(dir_ / "area" / up.name);
    }
}
