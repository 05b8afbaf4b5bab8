// Files moved to and from the test server's transfer port over lanes opened by
// the hello, with datagrams dropped, duplicated and reordered in both
// directions.

#include <gtest/gtest.h>

#include "support/failing_sink.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

// Rates are chances per datagram. A download of 6,000,007 bytes takes 4,214 blocks of 1,424 bytes,
// so a drop rate of 0.05 loses about 210 of them. The caller's seed gives each run its own
// pattern.
Impairment lossy(uint64_t seed) {
    Impairment i;
    i.drop = 0.05;
    i.duplicate = 0.03;
    i.reorder = 0.05;
    i.seed = seed;
    return i;
}

// The ticket's ids all go in, whatever the lane count; lanes says how many to open.
LaneTarget target_of(const UdpTicket& t, uint64_t lanes) {
    LaneTarget target;
    target.peer = t.address;
    target.secret = t.secret;
    target.ids = t.ids;
    target.lanes = lanes;
    return target;
}

// Set outright so that the tests do not hang on the defaults: the resume test needs both the check
// and the continuing of a part file.
XferOptions receive_options() {
    XferOptions o;
    o.verify = true;
    o.resume = true;
    return o;
}

SendLaneSettings send_settings() {
    SendLaneSettings s;
    s.max_rate = 3'125'000'000.0;
    s.start_rate = 2'500'000.0;
    s.batch_segments = 64;
    s.resume = true;
    return s;
}

// Issues a new ticket for each call, connects its lanes and runs the receiver to the end. A failed
// connect comes back as the run's error, so callers check run.result alone.
ReceiveLanesRun download(UdpServer& server, const std::filesystem::path& file, uint64_t lanes,
                         ItemHandler& handler, UdpTicket* ticket_out = nullptr) {
    UdpSessionSpec spec;
    spec.direction = UdpDirection::Download;
    spec.path = file;
    UdpTicket ticket = server.issue(spec);
    // Handed out before connecting, so the caller has the ticket even when the connect fails.
    if (ticket_out) *ticket_out = ticket;
    auto connected = connect_lanes(target_of(ticket, lanes));
    if (!connected) return {std::unexpected(connected.error()), std::nullopt};
    EXPECT_EQ(connected->size(), lanes);
    ReceiveLanesSettings rs;
    rs.verify = true;
    return run_receive_lanes(std::move(*connected), handler, rs);
}

}  // namespace

TEST(UdpLanes, DownloadsThroughLossDuplicatesAndReordering) {
    for (uint64_t lanes : {uint64_t{1}, uint64_t{4}}) {
        SCOPED_TRACE(lanes);
        ts::ScratchDir dir;
        // 6,000,007 and 6,000,028 bytes: neither is a multiple of 1,424, so the last block is a
        // short one.
        auto data = ts::random_bytes(6'000'000 + lanes * 7, lanes);
        ts::write_file(dir / "served.bin", data);
        UdpServer::Options o;
        o.impairment = lossy(lanes);
        auto server = UdpServer::start(o).value();
        ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "got.bin"});
        UdpTicket ticket;
        auto run = download(*server, dir / "served.bin", lanes, handler, &ticket);
        ASSERT_TRUE(run.result) << run.result.error().to_string();
        EXPECT_TRUE(run.result->committed);
        // The sender's Close may be lost: the receiver committed on its own check.
        EXPECT_NE(run.result->close_ok, std::optional<bool>(false));
        EXPECT_TRUE(run.result->verified);
        EXPECT_EQ(ts::read_file(dir / "got.bin"), data);
        EXPECT_EQ(run.result->local_hash, ts::b3sum(dir / "served.bin"));
        auto result = server->wait_result(ticket, 10 * kSec);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->error) << *result->error;
        ASSERT_TRUE(result->sent);
        EXPECT_EQ(result->lanes, lanes);
        EXPECT_EQ(result->sent->verified, Verified::Equal);
        // Proves that the impairment really struck. Without it the test could pass on a path that
        // lost nothing.
        EXPECT_GT(result->sent->resent, 0u);
    }
}

TEST(UdpLanes, UploadsThroughLossDuplicatesAndReordering) {
    for (uint64_t lanes : {uint64_t{1}, uint64_t{4}}) {
        SCOPED_TRACE(lanes);
        ts::ScratchDir dir;
        std::filesystem::create_directory(dir / "area");
        auto data = ts::random_bytes(6'000'000 + lanes * 3, lanes + 10);
        ts::write_file(dir / "mine.bin", data);
        UdpServer::Options o;
        o.impairment = lossy(lanes + 20);
        auto server = UdpServer::start(o).value();
        UdpSessionSpec spec;
        spec.direction = UdpDirection::Upload;
        // The server stores the upload in this folder under the source's own name, mine.bin.
        spec.path = dir / "area";
        UdpTicket ticket = server->issue(spec);
        auto lanes_conn = connect_lanes(target_of(ticket, lanes)).value();
        auto source = FileSource::open(dir / "mine.bin", true).value();
        auto run = run_send_lanes(std::move(lanes_conn), *source, send_settings());
        ASSERT_TRUE(run.result) << run.result.error().to_string();
        const SendOutcome& out = *run.result;
        EXPECT_EQ(out.verified, Verified::Equal);
        EXPECT_TRUE(out.finished);
        EXPECT_GT(out.resent, 0u);
        EXPECT_EQ(out.lanes, lanes);
        auto result = server->wait_result(ticket, 10 * kSec);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->error) << *result->error;
        ASSERT_TRUE(result->received);
        EXPECT_TRUE(result->received->committed);
        EXPECT_EQ(ts::read_file(dir / "area" / "mine.bin"), data);
        // Compares the hash the sender took of its source with the file the server stored, so the
        // two ends are checked against each other.
        EXPECT_EQ(out.source_hash, ts::b3sum(dir / "area" / "mine.bin"));
    }
}

TEST(UdpLanes, InterruptedDownloadResumesWithWhatIsMissing) {
    ts::ScratchDir dir;
    auto data = ts::random_bytes(5'000'000, 77);
    ts::write_file(dir / "served.bin", data);
    auto server = UdpServer::start({}).value();
    {
        // The inner block ends this handler's life before the second download opens a handler for
        // the same destination.
        ReceivedItemHandler inner(receive_options(), NamedDestination{dir.path(), "got.bin"});
        // Passes the item on to the real handler until the 2,000,000-byte limit makes it fail, so
        // a true part file stays behind for the second download.
        ts::FailingHandler handler(inner, 2'000'000);
        UdpTicket ticket;
        auto run = download(*server, dir / "served.bin", 1, handler, &ticket);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), "no space left on the test disk");
        auto result = server->wait_result(ticket, 10 * kSec);
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->error);
        // The receiver's own error text travels to the server, which puts a prefix before it.
        EXPECT_EQ(*result->error,
                  "the other side reported an error: no space left on the test disk");
    }
    // The final name must not appear for an item that is incomplete.
    EXPECT_FALSE(std::filesystem::exists(dir / "got.bin"));
    ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "got.bin"});
    UdpTicket ticket;
    // Four lanes continue what one lane began, so the stored progress must not depend on the lane
    // count.
    auto run = download(*server, dir / "served.bin", 4, handler, &ticket);
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    EXPECT_GT(run.result->start_bytes, 0u);
    // No more can be kept than the failing handler let through.
    EXPECT_LE(run.result->start_bytes, 2'000'000u);
    auto result = server->wait_result(ticket, 10 * kSec);
    ASSERT_TRUE(result && result->sent);
    EXPECT_EQ(result->sent->resumed_bytes, run.result->start_bytes);
    // Adding 1,423 rounds up to whole blocks of 1,424 bytes. With 1,424,000 bytes kept, 3,576,000
    // are missing, which makes 2,512 blocks.
    uint64_t missing_blocks = (data.size() - run.result->start_bytes + 1423) / 1424;
    // The count of blocks sent includes those sent again, so these are added to the limit.
    // Starting over would take 3,512 blocks and break it.
    EXPECT_LE(result->sent->sent, missing_blocks + result->sent->resent);
    EXPECT_EQ(ts::read_file(dir / "got.bin"), data);
}

TEST(UdpLanes, ReSentHelloGetsTheSameAnswer) {
    // The first reply is lost on the way back: the client's second hello (same
    // client nonce) is answered with the same server nonce, so the keys the
    // server set up at the first hello still match.
    ts::ScratchDir dir;
    auto data = ts::random_bytes(300'000, 3);
    ts::write_file(dir / "served.bin", data);
    UdpServer::Options o;
    o.drop_hello_replies = 1;
    auto server = UdpServer::start(o).value();
    ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "got.bin"});
    UdpTicket ticket;
    auto run = download(*server, dir / "served.bin", 1, handler, &ticket);
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    // Both hellos arrive, but the withheld reply is not counted as sent, hence 2 and 1.
    EXPECT_EQ(server->hellos_seen(), 2u);
    EXPECT_EQ(server->replies_sent(), 1u);
    EXPECT_EQ(ts::read_file(dir / "got.bin"), data);
}
