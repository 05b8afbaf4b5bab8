// A folder moved between the sending and the receiving lanes in one process,
// with blocks of its index lost on the way.

#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lanes_pair.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"
#include "vantoro/engine/tree/tree_source.hpp"
#include "vantoro/proto/packet_header.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::engine::testing;
namespace fs = std::filesystem;
namespace ts = vantoro::engine::test_support;

namespace {

// Drops the first data datagram each socket sends: a lane's first block goes
// again later, as a resend below what the lane already holds. The first
// block of the stream is the head of the tree's index.
class FirstBlockLostUdp : public UdpSys {
  public:
    long send_message(int, const msghdr*) override { return -EINVAL; }
    int set_option(int fd, int level, int name, const void* v, socklen_t len) override {
        if (level == SOL_UDP && name == UDP_SEGMENT) return -ENOPROTOOPT;
        return UdpSys::set_option(fd, level, name, v, len);
    }
    long send_to(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        const auto* p = static_cast<const uint8_t*>(buf);
        if (len > 0 && (p[0] & 0x0f) == static_cast<uint8_t>(proto::PacketKind::Data)) {
            std::lock_guard lk(mu_);
            if (!sent_data_[fd]) {
                sent_data_[fd] = true;
                return static_cast<long>(len);
            }
        }
        return UdpSys::send_to(fd, buf, len, to, tl);
    }

  private:
    std::mutex mu_;
    std::map<int, bool> sent_data_;
};

SendLaneSettings tree_send_settings() {
    SendLaneSettings s;
    s.max_rate = 3'125'000'000.0;
    s.start_rate = 25'000'000.0;
    s.resume = true;
    s.stop = std::make_shared<std::atomic<bool>>(false);
    return s;
}

}  // namespace

// Payload may run ahead of the index only up to a bound, and the sender is
// held below it until the index is read. A lane keeps the resent head of the
// index in a buffer of its own while nothing else arrives: it must reach the
// writers all the same, or both sides wait for each other for ever.
TEST(LanesTree, AResentIndexBlockIsWrittenWhileTheSenderWaitsAtTheBound) {
    for (size_t lanes : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(lanes);
        ts::ScratchDir dir;
        const fs::path top = dir / "src" / "album";
        auto rel = [](int i) {
            return fs::path("d" + std::to_string(i % 3)) / ("f" + std::to_string(i));
        };
        for (int i = 0; i < 24; ++i) {
            fs::create_directories((top / rel(i)).parent_path());
            ts::write_file(top / rel(i), ts::random_bytes(150'000 + i * 1000, 40 + i));
        }
        auto list = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
        TreeSource source(list, true);

        FirstBlockLostUdp lossy;
        auto [clients, servers] = lane_pairs(lanes, 1472, lossy, system_udp());
        // Far less may wait for the index than the tree holds.
        TreeSinkOpener small_bound = [](const TreeReceiveRequest& r) {
            TreeReceiveRequest bounded = r;
            bounded.pending_limit = 2 << 20;
            return receive_tree(bounded);
        };
        ReceivedItemHandler handler(ItemReceiveFlags{true, true},
                                    NamedDestination{dir / "dst", "album"}, small_bound);
        fs::create_directories(dir / "dst");

        SendLaneSettings settings = tree_send_settings();
        ReceiveLanesSettings rs;
        rs.verify = true;
        rs.stop = std::make_shared<std::atomic<bool>>(false);
        SendLanesRun sent{fail("not run"), std::nullopt};
        ReceiveLanesRun received{fail("not run"), std::nullopt};
        std::mutex mu;
        std::condition_variable cv;
        int ended = 0;
        auto end_one = [&] {
            std::lock_guard lk(mu);
            ++ended;
            cv.notify_all();
        };
        std::thread sender([&] {
            sent = run_send_lanes(std::move(clients), source, settings);
            end_one();
        });
        std::thread receiver([&] {
            received = run_receive_lanes(std::move(servers), handler, rs);
            end_one();
        });
        bool stuck;
        {
            std::unique_lock lk(mu);
            stuck = !cv.wait_for(lk, std::chrono::seconds(60), [&] { return ended == 2; });
        }
        if (stuck) {
            settings.stop->store(true);
            rs.stop->store(true);
        }
        sender.join();
        receiver.join();
        ASSERT_FALSE(stuck) << "the transfer stopped moving";
        ASSERT_TRUE(sent.result) << sent.result.error().to_string();
        ASSERT_TRUE(received.result) << received.result.error().to_string();
        EXPECT_GT(sent.result->resent, 0u);
        EXPECT_EQ(sent.result->verified, Verified::Equal);
        // Index paths begin with the tree's top name.
        for (int i = 0; i < 24; ++i)
            EXPECT_EQ(ts::read_file(dir / "dst" / "album" / "album" / rel(i)),
                      ts::read_file(top / rel(i)))
                << rel(i);
    }
}
