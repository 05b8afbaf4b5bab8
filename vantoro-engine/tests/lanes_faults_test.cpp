// The faults mended in the lanes: a Close that says "not ok" fails the send, a
// data packet that cannot be stored is neither recorded nor acknowledged, a
// late Hash is compared when it arrives, and control messages fit a datagram.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "conn/lane_packets.hpp"
#include "lanes_pair.hpp"
#include "receiver/item_control.hpp"
#include "receiver/receive_lane.hpp"
#include "support/eventually.hpp"
#include "support/idle_skipping_udp.hpp"
#include "support/scratch.hpp"
#include "support/skip_once_silent_udp.hpp"
#include "util/check_failed.hpp"
#include "vantoro/engine/conn/control_channel.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/forwarding_source.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;
namespace ts = vantoro::engine::test_support;

namespace {

// Plays the receiving end of one lane by hand: every message that arrives goes
// to `on_message`, which may queue answers. Once `mute` is set the peer sends
// nothing more, not even acknowledgements.
class ScriptedPeer {
  public:
    using Handler = std::function<void(LaneConn&, const proto::Msg&)>;
    ScriptedPeer(LaneConn lane, Handler on_message, const std::atomic<bool>* mute = nullptr)
        : lane_(std::move(lane)),
          on_message_(std::move(on_message)),
          mute_(mute),
          thread_([this] { run(); }) {}
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<proto::Msg> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

  private:
    void run() {
        auto pool = alloc_recv_buffers(1, 1500);
        std::vector<uint64_t> pns;
        while (!stop_) {
            wait_lane_socket(lane_.socket, 5 * kMs);
            size_t n = udp_recv_batch(lane_.socket, pool).value();
            for (size_t i = 0; i < n; ++i) {
                auto opened = open_lane_datagram(lane_, pool.datagram(i));
                if (!opened || opened->header.kind != 5) continue;
                auto m = recv_control_packets(lane_, opened->payload);
                if (!m || !*m) continue;
                {
                    std::lock_guard lk(mu_);
                    seen_.push_back(**m);
                }
                on_message_(lane_, **m);
            }
            if (!mute_ || !mute_->load()) (void)send_control_packets(lane_, mono_now_ns(), pns);
        }
    }

    LaneConn lane_;
    Handler on_message_;
    const std::atomic<bool>* mute_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<proto::Msg> seen_;
    std::thread thread_;
};

// A handler whose sinks are never asked for in these tests.
class DroppingHandler final : public ItemHandler {
  public:
    Result<std::unique_ptr<ItemSink>> open_sink_once(const ItemOffer&) override {
        return fail("no sink here");
    }
    Result<std::unique_ptr<ItemSink>> open_sink(const ItemOffer&) override {
        return fail("no sink here");
    }
};

SendLaneSettings settings() {
    SendLaneSettings s;
    s.max_rate = 100'000'000;
    s.start_rate = 2'500'000;
    s.batch_segments = 16;
    return s;
}

// Sends `source` over the one lane.
SendLanesRun send_on(LaneConn lane, ItemSource& source) {
    std::vector<LaneConn> lanes;
    lanes.push_back(std::move(lane));
    return run_send_lanes(std::move(lanes), source, settings());
}

}  // namespace

TEST(LanesFaults, CloseNotOkFailsTheSendWithoutHashes) {
    ts::ScratchDir dir;
    ts::write_file(dir / "f.bin", ts::random_bytes(10'000, 1));
    auto p = lane_pair();
    // A receiver that holds every block already but reports one byte less.
    ScriptedPeer peer(std::move(p.server), [](LaneConn& lane, const proto::Msg& m) {
        if (auto* offer = std::get_if<proto::msg::Offer>(&m)) {
            uint64_t blocks = (*offer->size + offer->block - 1) / offer->block;
            proto::msg::Accept a{0, 1 << 30, {{0, blocks - 1}}};
            (void)queue_control_msg(lane, a);
            (void)queue_control_msg(lane, proto::msg::Done{*offer->size - 1, std::nullopt, false});
        }
    });
    auto source = FileSource::open(dir / "f.bin", false).value();
    auto run = send_on(std::move(p.client), *source);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().to_string(),
              "the transfer was not confirmed: size mismatch: sent 10000, received 9999");
    // The peer hears the Close and the Error a moment after the send ends.
    ASSERT_TRUE(test_time::eventually([&] { return peer.seen().size() >= 3; }));
    auto seen = peer.seen();
    ASSERT_GE(seen.size(), 3u);
    auto* close = std::get_if<proto::msg::Close>(&seen[1]);
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->ok);
    EXPECT_FALSE(close->verified);
    EXPECT_EQ(close->reason, "size mismatch: sent 10000, received 9999");
    // The failure is told to the receiver too.
    auto* error = std::get_if<proto::msg::Error>(&seen[2]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->msg,
              "the transfer was not confirmed: size mismatch: sent 10000, received 9999");
}

TEST(LanesFaults, AnUploadTheReceiverNeverConfirmsFails) {
    ts::ScratchDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);  // path memory of its own
    ts::write_file(dir / "f.bin", ts::random_bytes(10'000, 1));
    // A receiver that holds every block, reports the whole size without a
    // hash and without saving, then goes silent: the sender's Close is never
    // acknowledged. The sender's wait for it is skipped through.
    std::atomic<bool> mute{false};
    ts::SkipOnceSilentUdp sender_udp(mute);
    auto p = lane_pair(42, 1472, test_master(), sender_udp);
    run_on(p.client, sender_udp.clock);
    ScriptedPeer peer(
        std::move(p.server),
        [&mute](LaneConn& lane, const proto::Msg& m) {
            if (auto* offer = std::get_if<proto::msg::Offer>(&m)) {
                uint64_t blocks = (*offer->size + offer->block - 1) / offer->block;
                (void)queue_control_msg(lane, proto::msg::Accept{0, 1 << 30, {{0, blocks - 1}}});
                (void)queue_control_msg(lane, proto::msg::Done{*offer->size, std::nullopt, false});
            }
            if (std::holds_alternative<proto::msg::Close>(m)) mute = true;
        },
        &mute);
    auto source = FileSource::open(dir / "f.bin", false).value();
    SessionTarget target;
    target.udp_addr = SocketAddress::loopback_v4(9);
    target.conn_ids = {42};
    XferOptions o;
    o.max_rate = 100'000'000;
    o.start_rate = 2'500'000;
    o.gso = 16;
    o.progress = false;
    LanesTransport transport;
    transport.lanes.push_back(std::move(p.client));
    SessionReport report;
    auto sent = send_over_lanes(target, std::move(transport), *source, o, report);
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(),
              "the server did not confirm that it saved the file, so it may not be there; send "
              "it again");
    EXPECT_EQ(report.bytes, 10'000u);                  // the run is still recorded
    EXPECT_GT(sender_udp.clock.skipped.load(), kSec);  // the wait was skipped, not waited out
}

namespace {

// Bytes of address space the process has mapped now.
uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Once capped, the process has room left for smaller allocations but not for
// a thread's stack, so the next thread started fails as it does when the
// system has none to give. Threads that ended leave their stacks for reuse,
// which needs no new memory: placeholder threads, all running before the cap,
// hold every such stack until the cap goes, and the old limit comes back
// with them.
class AddressSpaceCap {
  public:
    AddressSpaceCap() {
        EXPECT_EQ(::getrlimit(RLIMIT_AS, &old_), 0);
        // More than the C library keeps for reuse (40 MiB of stacks).
        constexpr int kHolders = 24;
        for (int i = 0; i < kHolders; ++i) {
            auto t = spawn_named("test-hold", [this] {
                std::unique_lock lk(mu_);
                ++running_;
                cv_.notify_all();
                cv_.wait(lk, [this] { return released_; });
            });
            EXPECT_TRUE(t);
            if (t) holders_.push_back(std::move(*t));
        }
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return running_ == holders_.size(); });
    }
    ~AddressSpaceCap() {
        EXPECT_EQ(::setrlimit(RLIMIT_AS, &old_), 0);
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
        for (auto& t : holders_) (void)t.join("placeholder thread");
    }
    void cap() {
        rlimit low = old_;
        low.rlim_cur = mapped_bytes() + kThreadStackBytes - 64 * 1024;
        EXPECT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
    }

  private:
    rlimit old_{};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t running_ = 0;
    bool released_ = false;
    std::vector<JoinHandle<void>> holders_;
};

// The file's name, size and times without its read-ahead threads (which
// would end and leave their stacks to the lanes), and no byte ever read. The
// address space is capped as the offer is made, after the lanes' own memory
// and just before their threads start.
class UnreadSource final : public ForwardingSource {
  public:
    UnreadSource(ItemSource& inner, AddressSpaceCap& cap) : ForwardingSource(inner), cap_(cap) {}
    Result<void> start(uint64_t) override { return {}; }
    uint64_t index_len() const override {
        cap_.cap();
        return 0;
    }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        class Unread final : public PositionedReader {
            Result<NextChunk> next_chunk() override { return fail("not read"); }
            Result<void> read_chunk_at(uint64_t, std::span<uint8_t>) override {
                return fail("not read");
            }
            Result<void> read_file_at(uint64_t, std::span<uint8_t>) override {
                return fail("not read");
            }
        };
        return std::make_unique<Unread>();
    }

  private:
    AddressSpaceCap& cap_;
};

}  // namespace

// Both sides name a lane thread that could not start in the same words: the
// system's reason, without the thread library's context.
TEST(LanesFaults, ALaneThreadThatCannotStartIsReportedAlikeOnBothSides) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer maps memory of its own";
#endif
    const std::string want = "cannot start a lane thread: " + Error::os(EAGAIN).to_string();
    {
        // Nobody answers the failure told to the peer: its linger passes on made-up time.
        test_support::IdleSkippingUdp udp;
        auto [clients, servers] = lane_pairs(2, 1472, system_udp(), udp);
        for (auto& lane : servers) run_on(lane, udp.clock);
        DroppingHandler handler;
        AddressSpaceCap cap;
        cap.cap();
        auto run = run_receive_lanes(std::move(servers), handler, {});
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), want) << "receiving";
    }
    {
        ts::ScratchDir dir;
        ts::write_file(dir / "f.bin", ts::random_bytes(10'000, 1));
        test_support::IdleSkippingUdp udp;
        auto [clients, servers] = lane_pairs(2, 1472, udp);
        for (auto& lane : clients) run_on(lane, udp.clock);
        auto file = FileSource::open(dir / "f.bin", false).value();
        AddressSpaceCap cap;
        UnreadSource source(*file, cap);
        auto run = run_send_lanes(std::move(clients), source, settings());
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), want) << "sending";
    }
}

TEST(LanesFaults, AnOfferThatCannotFitIsRefusedClearly) {
    class LongNamed final : public ItemSource {
      public:
        std::optional<uint64_t> size() const override { return 10; }
        std::string name() const override { return std::string(1300, 'n'); }
        Result<void> start(uint64_t) override { return {}; }
        void skip_ranges(const RangeList&) override {}
        Result<bool> read_at(uint64_t, std::span<uint8_t>) override { return false; }
        Result<std::unique_ptr<PositionedReader>> lane_reader() override {
            return fail("not needed");
        }
        Result<std::optional<std::string>> finish() override {
            return std::optional<std::string>();
        }
        std::optional<uint32_t> mode() const override { return {}; }
        std::optional<int64_t> mtime() const override { return {}; }
    } source;
    // Nobody answers the failure told to the peer: its linger passes on made-up time.
    test_support::IdleSkippingUdp udp;
    auto p = lane_pair(1, 1252, test_master(), udp);
    run_on(p.client, udp.clock);
    std::vector<LaneConn> lanes;
    lanes.push_back(std::move(p.client));
    // The reader is asked for before the offer; a source without one fails there.
    auto run = run_send_lanes(std::move(lanes), source, settings());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().to_string(), "not needed");

    class ReaderOk final : public PositionedReader {
        Result<NextChunk> next_chunk() override { return NextChunk::exhausted(); }
        Result<void> read_chunk_at(uint64_t, std::span<uint8_t>) override { return {}; }
        Result<void> read_file_at(uint64_t, std::span<uint8_t>) override { return {}; }
    };
    class LongNamedWithReader final : public ItemSource {
      public:
        std::optional<uint64_t> size() const override { return 10; }
        std::string name() const override { return std::string(1300, 'n'); }
        Result<void> start(uint64_t) override { return {}; }
        void skip_ranges(const RangeList&) override {}
        Result<bool> read_at(uint64_t, std::span<uint8_t>) override { return false; }
        Result<std::unique_ptr<PositionedReader>> lane_reader() override {
            return std::unique_ptr<PositionedReader>(std::make_unique<ReaderOk>());
        }
        Result<std::optional<std::string>> finish() override {
            return std::optional<std::string>();
        }
        std::optional<uint32_t> mode() const override { return {}; }
        std::optional<int64_t> mtime() const override { return {}; }
    } named;
    auto q = lane_pair(2, 1252, test_master(), udp);
    run_on(q.client, udp.clock);
    lanes.clear();
    lanes.push_back(std::move(q.client));
    run = run_send_lanes(std::move(lanes), named, settings());
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(
        run.result.error().to_string().starts_with("cannot offer the item: control message of "))
        << run.result.error().to_string();
    EXPECT_NE(run.result.error().to_string().find("does not fit one datagram (at most 1210)"),
              std::string::npos);
}

namespace {

// Captures the blocks a lane writes.
class Capture final : public BlockWriter {
  public:
    explicit Capture(std::vector<uint64_t>& offsets) : offsets_(offsets) {}
    Result<void> queue_block_write(uint64_t offset, std::span<const uint8_t>) override {
        offsets_.push_back(offset);
        return {};
    }
    Result<void> flush_block_writes() override { return {}; }

  private:
    std::vector<uint64_t>& offsets_;
};

struct DataLane {
    LanePair pair = lane_pair();
    std::shared_ptr<ReceiveShared> shared = new_receive_shared(1472, 2, nullptr);
    std::optional<ReceiveLane> lane;
    RecvPool pool = alloc_recv_buffers(1, 1500);
    std::vector<uint64_t> written;

    DataLane() {
        shared->item_size.store(10 * 1424 + 100);
        shared->block_count.store(11);
        shared->done_bits.ensure_blocks(11);
        shared->item_open.store(true);
        lane = init_receive_lane(1, shared, std::move(pair.server), std::nullopt, mono_now_ns());
    }
    void give_writer() {
        lane->writer = std::make_unique<Capture>(written);
        lane->sink_state = std::make_shared<std::atomic<uint64_t>>(0);
    }
    // Sends one data packet from the client end and runs one round of the lane.
    // `fill`: every block byte; `damaged`: the tag no longer matches.
    Result<RoundEnd> deliver(uint64_t block, size_t len, uint8_t fill = 0, bool damaged = false) {
        LaneConn& c = pair.client;
        std::vector<uint8_t> d(16 + 16 + len + 16, fill);
        uint64_t pn = c.next_pn++;
        proto::encode_header({pn, c.conn_id, 3, 1}, d);
        proto::write_data_fields(std::span(d).subspan(16, 16), {0, 1, block});
        proto::seal_with_epoch_key(*c.seal_keys, pn, d);
        if (damaged) d.back() ^= 1;
        EXPECT_TRUE(udp_send_batch(c.socket, c.peer_addr, d.data(), d.size(), false, 0));
        wait_socket_ready(lane->conn.socket, false, 200 * kMs);
        return receiver_lane_loop(*lane, pool, nullptr);
    }
};

}  // namespace

namespace {

// Lends room in an area standing for the sink's buffers, as the sink's writer
// does, and counts what the lane did with it.
class Lender final : public BlockWriter {
  public:
    explicit Lender(std::vector<uint8_t>& area) : area_(area) {}
    Result<void> queue_block_write(uint64_t offset, std::span<const uint8_t> b) override {
        ++copied;
        std::copy(b.begin(), b.end(), area_.begin() + static_cast<ptrdiff_t>(offset));
        return {};
    }
    Result<void> flush_block_writes() override { return {}; }
    std::span<uint8_t> room_at(uint64_t offset, size_t len) override {
        ++lent;
        return std::span(area_).subspan(offset, len);
    }
    void keep_room() override { ++kept; }
    void drop_room() override { ++dropped; }
    int copied = 0, lent = 0, kept = 0, dropped = 0;

  private:
    std::vector<uint8_t>& area_;
};

bool all_are(std::span<const uint8_t> bytes, uint8_t v) {
    return std::all_of(bytes.begin(), bytes.end(), [v](uint8_t b) { return b == v; });
}

}  // namespace

// A block opens straight into room its writer lends; a damaged packet gives
// the room back with nothing of it left there, and a block already stored
// takes no room.
TEST(LanesFaults, DataOpensIntoLentRoomAndGivesItBackUnlessStored) {
    DataLane t;
    std::vector<uint8_t> area(11 * 1424, 0x55);
    auto lender = std::make_unique<Lender>(area);
    Lender& w = *lender;
    t.lane->writer = std::move(lender);
    t.lane->sink_state = std::make_shared<std::atomic<uint64_t>>(0);
    auto block = [&](uint64_t i) { return std::span(area).subspan(i * 1424, 1424); };

    ASSERT_TRUE(t.deliver(2, 1424, 0xA7));
    EXPECT_TRUE(all_are(block(2), 0xA7));
    EXPECT_EQ((std::array{w.lent, w.kept, w.dropped, w.copied}), (std::array{1, 1, 0, 0}));
    EXPECT_TRUE(t.shared->done_bits.test(2));
    ASSERT_EQ(t.lane->ranges.size(), 1u);
    const uint64_t recorded = t.lane->ranges.back().last;

    ASSERT_TRUE(t.deliver(3, 1424, 0xA7, true));
    EXPECT_EQ(t.lane->conn.bad_packets, 1u);
    EXPECT_TRUE(all_are(block(3), 0));  // unauthenticated bytes wiped
    EXPECT_EQ((std::array{w.lent, w.kept, w.dropped, w.copied}), (std::array{2, 1, 1, 0}));
    EXPECT_FALSE(t.shared->done_bits.test(3));
    EXPECT_EQ(t.lane->ranges.back().last, recorded);  // not recorded: sent again

    ASSERT_TRUE(t.deliver(2, 1424, 0x01));  // a resend of a stored block
    EXPECT_TRUE(all_are(block(2), 0xA7));
    EXPECT_EQ(t.lane->dup_blocks, 1u);
    EXPECT_EQ((std::array{w.lent, w.kept, w.dropped, w.copied}), (std::array{2, 1, 1, 0}));

    ASSERT_TRUE(t.deliver(3, 1424, 0x3C));  // the damaged block sent again
    EXPECT_TRUE(all_are(block(3), 0x3C));
    EXPECT_TRUE(all_are(block(4), 0x55));
}

TEST(LanesFaults, DataALaneCannotStoreIsNotAcknowledged) {
    DataLane t;
    // Before its writer arrived: dropped unrecorded, so the sender sends it again.
    ASSERT_TRUE(t.deliver(2, 1424));
    EXPECT_TRUE(t.lane->ranges.empty());
    EXPECT_EQ(t.lane->acks_sent, 0u);
    EXPECT_FALSE(t.shared->done_bits.test(2));

    t.give_writer();
    ASSERT_TRUE(t.deliver(2, 1424));  // the resend
    EXPECT_EQ(t.written, (std::vector<uint64_t>{2 * 1424}));
    ASSERT_EQ(t.lane->ranges.size(), 1u);
    EXPECT_EQ(t.lane->ranges.front(), (proto::PnRange{1, 1}));

    // A duplicate of a stored block is still recorded and acknowledged.
    ASSERT_TRUE(t.deliver(2, 1424));
    EXPECT_EQ(t.lane->dup_blocks, 1u);
    EXPECT_EQ(t.lane->ranges.back().last, 2u);

    // Far beyond the window: counted as bad, not recorded.
    t.shared->block_count.store(1'000'000'000);
    t.shared->item_size.store(1'000'000'000ull * 1424);
    t.shared->done_bits.ensure_blocks(600'000);
    ASSERT_TRUE(t.deliver(500'000, 1424));
    EXPECT_EQ(t.lane->conn.bad_packets, 1u);
    EXPECT_EQ(t.lane->ranges.back().last, 2u);
}

// The first failure of one lane ends the others with that failure itself: a
// full disk or the peer's report keeps what it is, so the retry rules read it.
// Records the waits of a lane's socket and lets them pass as the system would.
class RecordingWaits final : public UdpSys {
  public:
    struct Wait {
        nfds_t sockets;
        uint64_t timeout_ns;
    };
    std::vector<Wait> waits;
    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        waits.push_back({count, static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                                    static_cast<uint64_t>(timeout->tv_nsec)});
        return UdpSys::wait_ready(fds, count, timeout);
    }
};

TEST(LanesFaults, AStreamingLaneSleepsBetweenRoundsButNeverPastTheAckItOwes) {
    RecordingWaits rec;  // outlives the lane, whose socket closes through it
    DataLane t;
    t.shared->item_size.store(100 * 1424);  // the item goes on past these blocks
    t.shared->block_count.store(100);
    t.shared->done_bits.ensure_blocks(100);
    t.give_writer();
    t.lane->conn.socket.sys = &rec;
    auto send_blocks = [&](uint64_t first, uint64_t count) {
        LaneConn& c = t.pair.client;
        for (uint64_t b = first; b < first + count; ++b) {
            std::vector<uint8_t> d(16 + 16 + 1424 + 16, 0);
            uint64_t pn = c.next_pn++;
            proto::encode_header({pn, c.conn_id, 3, 1}, d);
            proto::write_data_fields(std::span(d).subspan(16, 16), {0, 1, b});
            proto::seal_with_epoch_key(*c.seal_keys, pn, d);
            ASSERT_TRUE(udp_send_batch(c.socket, c.peer_addr, d.data(), d.size(), false, 0));
        }
    };
    // Runs rounds until `total` blocks are written; every round that emptied
    // the socket ends with one wait, whose kind must fit what the round took.
    auto rounds_until = [&](size_t total) {
        const uint64_t give_up = mono_now_ns() + 10'000 * kMs;
        while (t.written.size() < total && mono_now_ns() < give_up) {
            const size_t had = t.written.size();
            const size_t waits = rec.waits.size();
            const uint64_t started = mono_now_ns();
            auto round = receiver_lane_loop(*t.lane, t.pool, nullptr);
            ASSERT_TRUE(round) << round.error().to_string();
            ASSERT_EQ(rec.waits.size(), waits + 1);
            const auto& w = rec.waits.back();
            if (t.written.size() - had >= 8) {
                // A run of datagrams: a short sleep on no socket, never past
                // the acknowledgement due 1 ms after the last one.
                EXPECT_EQ(w.sockets, 0u);
                EXPECT_LE(w.timeout_ns, 400'000u);
                if (t.lane->since_ack > 0) {
                    EXPECT_LE(started + w.timeout_ns, t.lane->last_ack_at + kMs);
                }
            } else {
                // A trickle or nothing: the next datagram ends the wait.
                EXPECT_EQ(w.sockets, 1u);
            }
        }
        ASSERT_EQ(t.written.size(), total);
    };
    send_blocks(0, 9);
    rounds_until(9);
    send_blocks(9, 2);
    rounds_until(11);
}

TEST(LanesFaults, AnotherLanesFailureEndsThisLaneWithItsKind) {
    for (bool peer : {false, true}) {
        SCOPED_TRACE(peer);
        DataLane t;
        t.give_writer();
        t.shared->record_error(peer ? Error::peer("the receiver refused the file: no room")
                                    : Error::os(ENOSPC).context("write failed at byte 0"));
        t.shared->record_error(Error("a later failure"));
        auto r = t.deliver(2, 1424);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().has_peer(), peer);
        EXPECT_EQ(r.error().os_code(), peer ? 0 : ENOSPC);
        EXPECT_EQ(r.error().to_string(), peer ? "the receiver refused the file: no room"
                                              : "write failed at byte 0: No space left on "
                                                "device (os error 28)");
    }
}

TEST(LanesFaults, ABlockOfTheWrongLengthEndsTheItem) {
    DataLane t;
    t.give_writer();
    auto r = t.deliver(10, 1424);  // the last block is 100 bytes long
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "block 10 arrived with 1424 bytes instead of 100");
    EXPECT_TRUE(t.lane->ranges.empty());
    EXPECT_TRUE(t.written.empty());
}

namespace {

// A sink that records what the item control asked of it.
class RecordingSink final : public ItemSink {
  public:
    int commits = 0;
    int stops = 0;
    Result<void> write_at(uint64_t, std::span<const uint8_t>) override { return {}; }
    std::unique_ptr<BlockWriter> lane_writer() override { return nullptr; }
    uint64_t written_bytes() const override { return 0; }
    SharedCounter written_bytes_counter() const override { return nullptr; }
    RangeList have() const override { return {}; }
    uint64_t received_bytes() const override { return 0; }
    void checkpoint(uint64_t) override {}
    void stop_checkpoints() override { ++stops; }
    Result<void> begin_finish(bool, bool) override { return {}; }
    std::optional<FinishResult> finish() override { return finished; }
    std::optional<FinishResult> finished;  // what the check gives when polled
    Result<void> commit(std::optional<uint32_t>) override {
        ++commits;
        return {};
    }
    std::string describe() const override { return "test"; }
};

struct WaitingItem {
    LanePair pair = lane_pair();
    std::shared_ptr<ReceiveShared> shared = new_receive_shared(1472, 1, nullptr);
    std::optional<ReceiveLane> lane;
    ReceiveLeadContext lead;
    RecordingSink* sink;

    WaitingItem() {
        lane = init_receive_lane(0, shared, std::move(pair.server), std::nullopt, mono_now_ns());
        auto s = std::make_unique<RecordingSink>();
        sink = s.get();
        lead.sink = std::move(s);
        lead.item_phase = ItemPhase::AwaitingConfirm;
        lead.local_hash = std::string(64, 'a');
        lead.done_bytes = 5000;
    }
};

}  // namespace

TEST(LanesFaults, ALateHashIsComparedWhenItArrives) {
    {
        WaitingItem w;
        handle_item_message(*w.lane, w.lead, proto::msg::Hash{5000, std::string(64, 'b')},
                            mono_now_ns());
        EXPECT_TRUE(w.lead.mismatch);
        // The sender's Close cannot commit it either.
        handle_item_message(*w.lane, w.lead, proto::msg::Close{true, std::nullopt, true},
                            mono_now_ns());
        EXPECT_EQ(w.sink->commits, 0);
        EXPECT_EQ(w.sink->stops, 1);
        // ... and the receive ends in the check's failure, not in success.
        ASSERT_TRUE(w.lane->lane_error);
        EXPECT_TRUE(is_check_failed(*w.lane->lane_error));
        EXPECT_EQ(w.lane->lane_error->to_string(),
                  "the file check failed: its BLAKE3 hash differs from the sender's");
    }
    {
        WaitingItem w;
        handle_item_message(*w.lane, w.lead, proto::msg::Hash{5000, std::string(64, 'b')},
                            mono_now_ns());
        w.lead.idle_since = mono_now_ns() - 6'000 * kMs;  // no Close for more than 5 s
        auto r = receive_item_tick(*w.lane, w.lead, mono_now_ns());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "the file check failed: its BLAKE3 hash differs from the sender's");
        EXPECT_EQ(w.sink->commits, 0);
    }
    {
        WaitingItem w;  // a late Hash that matches: committed once the wait is over
        handle_item_message(*w.lane, w.lead, proto::msg::Hash{5000, std::string(64, 'a')},
                            mono_now_ns());
        EXPECT_FALSE(w.lead.mismatch);
        w.lead.idle_since = mono_now_ns() - 6'000 * kMs;
        auto r = receive_item_tick(*w.lane, w.lead, mono_now_ns());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, RoundEnd::Stop);
        EXPECT_EQ(w.sink->commits, 1);
    }
}

// The same item while our own check still runs: the sender's Hash comes first
// and is compared when the check ends.
TEST(LanesFaults, AnEarlyHashIsComparedWhenTheCheckEnds) {
    for (const char sender : {'b', 'a'}) {
        SCOPED_TRACE(std::string("sender's hash of ") + sender);
        WaitingItem w;
        w.lead.item_phase = ItemPhase::CheckingFile;
        w.lead.local_hash.reset();
        w.shared->bytes_done.store(5000);
        handle_item_message(*w.lane, w.lead, proto::msg::Hash{5000, std::string(64, sender)},
                            mono_now_ns());
        EXPECT_FALSE(w.lead.mismatch);  // nothing to compare with yet
        ASSERT_TRUE(item_work(*w.lane, w.lead, mono_now_ns()));
        EXPECT_EQ(w.lead.item_phase, ItemPhase::CheckingFile);
        w.sink->finished = FinishResult(std::optional<std::string>(std::string(64, 'a')));
        ASSERT_TRUE(item_work(*w.lane, w.lead, mono_now_ns()));
        if (sender == 'a') {
            EXPECT_EQ(w.sink->commits, 1);  // a matching hash commits at once
            EXPECT_TRUE(w.lead.committed);
            continue;
        }
        EXPECT_TRUE(w.lead.mismatch);
        EXPECT_FALSE(w.lead.committed);
        EXPECT_EQ(w.lead.item_phase, ItemPhase::AwaitingConfirm);
        handle_item_message(*w.lane, w.lead, proto::msg::Close{true, std::nullopt, true},
                            mono_now_ns());
        EXPECT_EQ(w.sink->commits, 0);
        ASSERT_TRUE(w.lane->lane_error);
        EXPECT_TRUE(is_check_failed(*w.lane->lane_error));
    }
}

TEST(LanesFaults, JoiningLaneThreadsKeepsTheFirstErrorInStartOrder) {
    ReceiveLeadContext lead;
    auto totals = [](uint64_t packets) {
        ReceiveLaneTotals t;
        t.packets = packets;
        return t;
    };
    lead.lane_threads.push_back(spawn_named("vantoro-lane1", [&] {
                                    return ReceiveLaneEnd{totals(1), std::nullopt};
                                }).value());
    lead.lane_threads.push_back(spawn_named("vantoro-lane2", []() -> ReceiveLaneEnd {
                                    throw std::runtime_error("boom");
                                }).value());
    lead.lane_threads.push_back(spawn_named("vantoro-lane3", [&] {
                                    return ReceiveLaneEnd{totals(3), Error("lane 3 failed")};
                                }).value());
    auto r = join_lane_threads(lead);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "a lane thread failed");
    ASSERT_EQ(lead.lane_totals.size(), 2u);
    EXPECT_EQ(lead.lane_totals[0].packets, 1u);
    EXPECT_EQ(lead.lane_totals[1].packets, 3u);
    EXPECT_TRUE(lead.lane_threads.empty());
}

TEST(LanesFaults, ARefusedOfferEndsTheSendWithThePeersWords) {
    ts::ScratchDir dir;
    ts::write_file(dir / "f.bin", ts::random_bytes(50'000, 2));
    // The two ends settled different datagram sizes, so their block sizes differ.
    // The receiver's linger for an answer to its refusal passes on made-up
    // time once the sender has gone.
    std::atomic<bool> sender_ended{false};
    ts::SkipOnceSilentUdp receiver_udp(sender_ended);
    auto p = lane_pair(7, 1472, test_master(), system_udp(), receiver_udp);
    run_on(p.server, receiver_udp.clock);
    p.server.datagram_size = 1452;
    auto source = FileSource::open(dir / "f.bin", true).value();
    DroppingHandler handler;
    SendLanesRun sent{fail("not run"), std::nullopt};
    std::thread sender([&] {
        sent = send_on(std::move(p.client), *source);
        sender_ended = true;
    });
    std::vector<LaneConn> servers;
    servers.push_back(std::move(p.server));
    auto received = run_receive_lanes(std::move(servers), handler, {});
    sender.join();
    ASSERT_FALSE(received.result);
    EXPECT_EQ(received.result.error().to_string(), "block size mismatch");
    ASSERT_FALSE(sent.result);
    EXPECT_TRUE(sent.result.error().has_peer());
    EXPECT_EQ(sent.result.error().to_string(),
              "the receiver refused the file: block size 1424 does not match 1404");
}

// A lane whose peer falls silent ends the transfer once 30 s passed without a
// packet, on either side; the silence passes on made-up time.
TEST(LanesFaults, ThirtySecondsOfSilenceEndTheTransfer) {
    {
        SCOPED_TRACE("receiving: the sender never sends a packet");
        ts::IdleSkippingUdp udp;
        auto p = lane_pair(3, 1472, test_master(), system_udp(), udp);
        run_on(p.server, udp.clock);
        const uint64_t start = udp.clock.now_ns();
        std::vector<LaneConn> servers;
        servers.push_back(std::move(p.server));
        DroppingHandler handler;
        auto run = run_receive_lanes(std::move(servers), handler, {});
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(), "no packets from the sender for 30 s");
        EXPECT_GE(udp.clock.now_ns() - start, 30 * kSec);
    }
    {
        SCOPED_TRACE("sending: the receiver never answers the offer");
        ts::ScratchDir dir;
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ts::write_file(dir / "f.bin", ts::random_bytes(10'000, 4));
        ts::IdleSkippingUdp udp;
        auto p = lane_pair(4, 1472, test_master(), udp);
        run_on(p.client, udp.clock);
        const uint64_t start = udp.clock.now_ns();
        auto source = FileSource::open(dir / "f.bin", false).value();
        auto run = send_on(std::move(p.client), *source);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().to_string(),
                  "no packets from the other side for 30 s; the path or the receiver is gone");
        EXPECT_GE(udp.clock.now_ns() - start, 30 * kSec);
    }
}
