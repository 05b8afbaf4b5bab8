// How a sending lane spaces its bursts, on made-up time: every send and wait
// goes through a fake system that moves the clock as a busy machine would.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "lanes_pair.hpp"
#include "sender/send_lane.hpp"
#include "sender/send_shared.hpp"
#include "support/fake_clock.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;

namespace {

constexpr uint64_t kPacingBlock = 1424;
constexpr uint64_t kPacingDatagram = kPacingBlock + 48;

// Hands out chunk after chunk of zeros, as a source that never runs dry.
class EndlessChunks final : public PositionedReader {
  public:
    Result<NextChunk> next_chunk() override {
        NextChunk c;
        c.kind = NextChunk::Kind::Chunk;
        c.chunk.first_block = next_;
        c.chunk.block_count = kChunkBlocks;
        next_ += kChunkBlocks;
        return c;
    }
    Result<void> read_chunk_at(uint64_t, std::span<uint8_t> out) override {
        std::fill(out.begin(), out.end(), 0);
        return {};
    }
    Result<void> read_file_at(uint64_t, std::span<uint8_t> out) override {
        std::fill(out.begin(), out.end(), 0);
        return {};
    }

  private:
    uint64_t next_ = 0;
};

// Takes every send at once, never delivers anything, and lets each wait run
// out with the lateness of a sleep on a virtual machine; each send costs some
// time too. Stops the session after `sends_wanted` data sends.
class PacedSys final : public UdpSys {
  public:
    struct Send {
        uint64_t at;
        uint64_t bytes;
    };
    PacedSys(test_time::FakeClock& clock, size_t sends_wanted)
        : clock_(clock), wanted_(sends_wanted) {}

    std::vector<Send> sends;
    size_t waits = 0;
    SendShared* shared = nullptr;

    long send_message(int, const msghdr* msg) override {
        const uint64_t bytes = msg->msg_iov[0].iov_len;
        if (bytes > kPacingDatagram) {  // a burst; a lone datagram is control
            sends.push_back({clock_.now_ns(), bytes});
            if (sends.size() >= wanted_) shared->stopped.store(true);
        }
        clock_.advance(kSendCostNs);
        return static_cast<long>(bytes);
    }
    long send_to(int, const void*, size_t len, const sockaddr*, socklen_t) override {
        clock_.advance(kSendCostNs);
        return static_cast<long>(len);
    }
    int receive_many(int, mmsghdr*, unsigned) override { return -EAGAIN; }
    int wait_ready(pollfd*, nfds_t, const timespec* timeout) override {
        ++waits;
        clock_.advance(static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                       static_cast<uint64_t>(timeout->tv_nsec) + kLateWakeNs);
        return 0;
    }

    static constexpr uint64_t kSendCostNs = 10'000;
    static constexpr uint64_t kLateWakeNs = 20'000;

  private:
    test_time::FakeClock& clock_;
    size_t wanted_;
};

struct PacedRun {
    std::vector<PacedSys::Send> sends;
    size_t waits = 0;
};

// One sending lane, accepted and never short of data or window, paced at
// exactly `rate` bytes per second until it made `sends` sends.
PacedRun run_paced_lane(double rate, size_t sends) {
    test_time::FakeClock clock;
    PacedSys sys(clock, sends);
    auto shared = std::make_shared<SendShared>(2);
    shared->block_size = kPacingBlock;
    shared->block_count = 1'000'000;
    shared->size = shared->block_count * kPacingBlock;
    shared->done_bits.ensure_blocks(shared->block_count);
    shared->send_limit.store(shared->size);
    shared->accepted.store(true);
    sys.shared = shared.get();
    auto pair = lane_pair(42, kPacingDatagram, test_master(), sys);
    run_on(pair.client, clock);
    RateSettings rates;
    rates.start_rate = rates.min_rate = rates.max_rate = rate;
    SendLane lane = new_send_lane(1, shared, std::move(pair.client),
                                  std::make_unique<EndlessChunks>(), rates, 64, clock.now_ns());
    // The loop raises its thread's priority: not the test's own.
    Result<void> ended;
    std::thread([&] { ended = sender_loop(lane, nullptr); }).join();
    EXPECT_TRUE(ended) << ended.error().to_string();
    return {std::move(sys.sends), sys.waits};
}

}  // namespace

// A burst is a quarter millisecond of the pacing rate, one send at most 16
// datagrams. A lane whose rate fills two sends or more in a quarter
// millisecond waits until about a quarter millisecond of bursts is due and
// sends them back to back instead of sleeping before each; a slower lane
// sleeps before each burst as before. No burst ever leaves before its time,
// and over a run the bytes go at the rate.
TEST(LanePacing, AFastLaneGathersAQuarterMillisecondPerWakeUpAndNoBurstLeavesEarly) {
    struct Case {
        double gbit;
        uint64_t datagrams_per_send;
        double sends_per_wait_at_least;
        double sends_per_wait_at_most;
    };
    for (const Case& c : {Case{0.4, 9, 0.9, 1.1}, Case{1.2, 16, 0.9, 1.1}, Case{2.25, 16, 2.5, 3.5},
                          Case{6.0, 16, 5.0, 14.0}}) {
        SCOPED_TRACE(c.gbit);
        const double rate = c.gbit * 1e9 / 8;
        const PacedRun run = run_paced_lane(rate, 300);
        ASSERT_GE(run.sends.size(), 300u);  // a pass under way ends its bursts
        const double per_wait =
            static_cast<double>(run.sends.size()) / static_cast<double>(run.waits);
        EXPECT_GE(per_wait, c.sends_per_wait_at_least);
        EXPECT_LE(per_wait, c.sends_per_wait_at_most);

        const uint64_t start = run.sends.front().at;
        const double datagram_wire = kPacingBlock + kWireOverhead;
        double before = 0;  // bytes the earlier sends carried
        for (const auto& s : run.sends) {
            EXPECT_EQ(s.bytes, c.datagrams_per_send * kPacingDatagram);
            // A burst is due once the rate has carried the bytes before it
            // (one datagram of slack for the schedule's whole nanoseconds).
            const double carried = rate * static_cast<double>(s.at - start) / 1e9;
            ASSERT_LE(before, carried + datagram_wire);
            before += static_cast<double>(s.bytes / kPacingDatagram) * datagram_wire;
        }
        const double seconds = static_cast<double>(run.sends.back().at - start) / 1e9;
        EXPECT_NEAR(before / seconds / rate, 1.0, 0.05);
    }
}
