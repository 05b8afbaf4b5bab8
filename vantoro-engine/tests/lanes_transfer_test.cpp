// Items moved between the sending and the receiving lanes in one process, over
// loopback sockets keyed as a hello would key them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "lanes_impair.hpp"
#include "lanes_pair.hpp"
#include "support/failing_sink.hpp"
#include "support/scratch.hpp"
#include "support/skip_once_silent_udp.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/session/options.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;
namespace ts = vantoro::engine::test_support;

namespace {

// Shared by every transfer here. A test that needs more, such as an observer, takes a copy and
// sets the extra field.
SendLaneSettings send_settings() {
    SendLaneSettings s;
    s.max_rate = 3'125'000'000.0;
    s.start_rate = 2'500'000.0;
    s.batch_segments = 64;
    s.resume = true;
    return s;
}

// Resume is asked for on both sides, here and in send_settings(), because
// ResumeSendsOnlyWhatIsMissing expects a second run to start from what the first one left behind.
XferOptions receive_options() {
    XferOptions o;
    o.verify = true;
    o.resume = true;
    return o;
}

struct Transfer {
    SendLanesRun sent;
    ReceiveLanesRun received;
};

// `sender_ended`, when given, is set once the sending side has returned.
Transfer move_file(const std::filesystem::path& src, std::vector<LaneConn> clients,
                   std::vector<LaneConn> servers, ItemHandler& handler,
                   const SendLaneSettings& settings = send_settings(),
                   std::atomic<bool>* sender_ended = nullptr) {
    // The sender thread borrows the source, the client lanes and the settings by reference. They
    // all live in this frame, so the join below has to come before the return.
    auto source = FileSource::open(src, true).value();
    // Both results start as failures, so a side that never stores its own result cannot pass for a
    // success.
    Transfer t{{fail("not run"), std::nullopt}, {fail("not run"), std::nullopt}};
    std::thread sender([&] {
        t.sent = run_send_lanes(std::move(clients), *source, settings);
        if (sender_ended) *sender_ended = true;
    });
    ReceiveLanesSettings rs;
    rs.verify = true;
    // The receiving side runs on the calling thread while the sender runs on its own. They write
    // different members of `t`, so no lock is needed, but t.sent may only be read after the join.
    t.received = run_receive_lanes(std::move(servers), handler, rs);
    sender.join();
    return t;
}

}  // namespace

TEST(LanesTransfer, CleanPathsOnOneAndFourLanes) {
    for (size_t lanes : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(lanes);
        ts::ScratchDir dir;
        auto src = dir / "source.bin";
        // The lane count also varies the size and the seed: 5'000'001 and 5'000'004 bytes. With
        // blocks of 1424 bytes that is 3511 full ones and a last block of 337 or 340 bytes, so a
        // short tail is covered too.
        auto data = ts::random_bytes(5'000'000 + lanes, lanes);
        ts::write_file(src, data);
        auto [clients, servers] = lane_pairs(lanes);
        ReceivedItemHandler handler(receive_options(),
                                    NamedDestination{dir.path(), "received.bin"});
        auto t = move_file(src, std::move(clients), std::move(servers), handler);
        // These are assertions rather than expectations because the lines below dereference both
        // results.
        ASSERT_TRUE(t.sent.result) << t.sent.result.error().to_string();
        ASSERT_TRUE(t.received.result) << t.received.result.error().to_string();
        EXPECT_TRUE(t.sent.lane0);
        const SendOutcome& o = *t.sent.result;
        EXPECT_EQ(o.verified, Verified::Equal);
        EXPECT_TRUE(o.finished);
        EXPECT_EQ(o.bytes_done, data.size());
        EXPECT_EQ(o.lanes, lanes);
        // The sender's hash is compared with one taken from the file on disk, and the receiver's
        // two hashes are then compared with the sender's. The byte comparison at the end does not
        // lean on hashing at all.
        EXPECT_EQ(o.source_hash, ts::b3sum(src));
        EXPECT_EQ(o.receiver_hash, o.source_hash);
        EXPECT_TRUE(t.received.result->committed);
        EXPECT_EQ(t.received.result->local_hash, o.source_hash);
        EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
    }
}

TEST(LanesTransfer, LossDuplicatesAndReorderingOnFourLanes) {
    ts::ScratchDir dir;
    auto src = dir / "source.bin";
    auto data = ts::random_bytes(6'000'000, 5);
    ts::write_file(src, data);
    // Each side gets an impaired socket layer of its own, so blocks suffer on the way out and ACKs
    // on the way back. Both are declared before the lanes that use them and so outlive them.
    ImpairedUdp client_sys({0.05, 0.02, 0.05, 11});
    ImpairedUdp server_sys({0.05, 0.02, 0.05, 12});
    auto [clients, servers] = lane_pairs(4, 1472, client_sys, server_sys);
    ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "received.bin"});
    auto t = move_file(src, std::move(clients), std::move(servers), handler);
    ASSERT_TRUE(t.sent.result) << t.sent.result.error().to_string();
    ASSERT_TRUE(t.received.result) << t.received.result.error().to_string();
    // Shows that the impairment really took hold. If nothing had been resent, the content checks
    // below would pass without recovery having been tried.
    EXPECT_GT(t.sent.result->resent, 0u);
    // A duplicate may be counted as a packet or as a block, so only the sum has to be above zero.
    EXPECT_GT(t.received.result->totals.dup_packets + t.received.result->totals.dup_blocks, 0u);
    EXPECT_EQ(t.sent.result->verified, Verified::Equal);
    EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
    EXPECT_EQ(t.sent.result->source_hash, ts::b3sum(dir / "received.bin"));
}

// The ACKs take 40 ms to come back and every read of the sending side is 10 ms
// late: no ACK may be stamped with a time before it was read, or the round
// trip measured would be shorter than the path's (and the in-flight limit
// with it).
TEST(LanesTransfer, RoundTripIsNeverShorterThanThePathWhenReadsAreLate) {
    using std::chrono::milliseconds;
    ts::ScratchDir dir;
    auto src = dir / "source.bin";
    auto data = ts::random_bytes(1'000'000, 3);
    ts::write_file(src, data);
    // The first delay applies to what a socket sends and the second to what it reads, so the
    // sender's lateness in reading comes on top of the 40 ms path.
    SlowPathUdp client_sys(milliseconds(0), milliseconds(10));
    SlowPathUdp server_sys(milliseconds(40), milliseconds(0));
    auto [clients, servers] = lane_pairs(1, 1472, client_sys, server_sys);
    ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "received.bin"});
    auto t = move_file(src, std::move(clients), std::move(servers), handler);
    ASSERT_TRUE(t.sent.result) << t.sent.result.error().to_string();
    ASSERT_TRUE(t.received.result) << t.received.result.error().to_string();
    // A late read can only add to the 40 ms, so the lower bound needs no tolerance. There is no
    // upper bound, since a busy machine may add any delay.
    EXPECT_GE(t.sent.result->min_rtt_ms, 40.0);
    EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
}

TEST(LanesTransfer, ResumeSendsOnlyWhatIsMissing) {
    ts::ScratchDir dir;
    auto src = dir / "source.bin";
    auto data = ts::random_bytes(4'000'000, 9);
    ts::write_file(src, data);
    auto dest = dir / "received.bin";

    ReceivedItemHandler first_inner(receive_options(),
                                    NamedDestination{dir.path(), "received.bin"});
    // The wrapper passes the item on to first_inner and breaks off with a disk error at about
    // 1'500'000 of the 4'000'000 bytes. That leaves a partial item for the second run.
    ts::FailingHandler first(first_inner, 1'500'000);
    {
        // The receiver's linger for an answer to its failure passes on
        // made-up time once the sender has gone.
        std::atomic<bool> sender_ended{false};
        ts::SkipOnceSilentUdp receiver_udp(sender_ended);
        auto [clients, servers] = lane_pairs(1, 1472, system_udp(), receiver_udp);
        // The lane must read the same clock that the socket layer moves forward, or the skipped
        // time would never reach the lane's own timers. This has to happen before the lanes are
        // moved into move_file().
        run_on(servers[0], receiver_udp.clock);
        auto t = move_file(src, std::move(clients), std::move(servers), first, send_settings(),
                           &sender_ended);
        ASSERT_FALSE(t.received.result);
        EXPECT_EQ(t.received.result.error().to_string(), "no space left on the test disk");
        ASSERT_FALSE(t.sent.result);
        // The same failure shows up differently on each side: the receiver returns its own error
        // as it stands, while the sender marks it as coming from the peer and puts a prefix before
        // it.
        EXPECT_TRUE(t.sent.result.error().has_peer());
        EXPECT_EQ(t.sent.result.error().to_string(),
                  "the other side reported an error: no space left on the test disk");
    }
    // A failed transfer leaves nothing under the final name. What was received is kept all the
    // same, as the resumed_bytes checks below show.
    EXPECT_FALSE(std::filesystem::exists(dest));

    // A fresh handler that shares only the directory and the name with the first, so whatever it
    // resumes from was found through the destination.
    ReceivedItemHandler second(receive_options(), NamedDestination{dir.path(), "received.bin"});
    auto [clients, servers] = lane_pairs(1);
    auto t = move_file(src, std::move(clients), std::move(servers), second);
    ASSERT_TRUE(t.sent.result) << t.sent.result.error().to_string();
    ASSERT_TRUE(t.received.result) << t.received.result.error().to_string();
    const SendOutcome& o = *t.sent.result;
    EXPECT_GT(o.resumed_bytes, 0u);
    EXPECT_LE(o.resumed_bytes, 1'500'000u);
    // Rounds up to whole blocks of 1424 bytes. If 1'400'000 bytes were resumed, 2'600'000 remain
    // and make 1826 blocks, against 2809 for the whole file.
    uint64_t blocks_left = (data.size() - o.resumed_bytes + 1423) / 1424;
    // `sent` includes resends, so these are added to the limit, with two blocks to spare. A sender
    // that started again from zero would go well past it.
    EXPECT_LE(o.sent, blocks_left + o.resent + 2);
    EXPECT_EQ(t.received.result->start_bytes, o.resumed_bytes);
    EXPECT_EQ(ts::read_file(dest), data);
}

namespace {

// What a transfer reported, in order.
struct RecordingObserver final : ProgressObserver {
    // Reports may come from threads of the transfer, so each method takes the lock. The test reads
    // the vectors without it, but only after both sides have ended.
    std::mutex lock;
    std::vector<std::string> started;
    std::vector<uint64_t> done;
    std::vector<uint64_t> finished;
    void item_started(std::string_view name, std::optional<uint64_t> total, uint64_t) override {
        std::lock_guard g(lock);
        // An unknown total is recorded as 0, which looks the same as an empty item.
        started.push_back(std::string(name) + " " + std::to_string(total.value_or(0)));
    }
    void progressed(const ProgressTick& tick) override {
        std::lock_guard g(lock);
        done.push_back(tick.done);
    }
    void item_finished(uint64_t bytes, uint64_t) override {
        std::lock_guard g(lock);
        finished.push_back(bytes);
    }
};

}  // namespace

// Both sides report the item to their observer, with or without the console.
TEST(LanesTransfer, ObserversHearTheItemOnBothSides) {
    ts::ScratchDir dir;
    auto src = dir / "source.bin";
    auto data = ts::random_bytes(3'000'000, 9);
    ts::write_file(src, data);
    auto [clients, servers] = lane_pairs(2);
    ReceivedItemHandler handler(receive_options(), NamedDestination{dir.path(), "received.bin"});
    auto sending = std::make_shared<RecordingObserver>();
    auto receiving = std::make_shared<RecordingObserver>();
    SendLaneSettings settings = send_settings();
    settings.observer = sending;
    // move_file() builds receive settings without an observer, so this test starts both sides
    // itself, in the same order.
    ReceiveLanesSettings rs;
    rs.verify = true;
    rs.observer = receiving;
    auto source = FileSource::open(src, true).value();
    SendLanesRun sent{fail("not run"), std::nullopt};
    std::thread sender([&] { sent = run_send_lanes(std::move(clients), *source, settings); });
    ReceiveLanesRun received = run_receive_lanes(std::move(servers), handler, rs);
    sender.join();
    ASSERT_TRUE(sent.result) << sent.result.error().to_string();
    ASSERT_TRUE(received.result) << received.result.error().to_string();

    // Exactly one start is expected, with the bare file name rather than the path, although two
    // lanes carried the item.
    EXPECT_EQ(sending->started, std::vector<std::string>{"source.bin 3000000"});
    EXPECT_EQ(sending->finished, std::vector<uint64_t>{3'000'000});
    // Only the number of starts is checked here; the name the receiving side reports is left open.
    EXPECT_EQ(receiving->started.size(), 1u);
    EXPECT_EQ(receiving->finished, std::vector<uint64_t>{3'000'000});
    for (const auto* o : {sending.get(), receiving.get()}) {
        // Equal neighbours count as sorted, so progress may stand still between two ticks but may
        // not go back or pass the file's size.
        EXPECT_TRUE(std::is_sorted(o->done.begin(), o->done.end()));
        for (uint64_t d : o->done) EXPECT_LE(d, data.size());
    }
}
