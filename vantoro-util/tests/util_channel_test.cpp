/*
 * Tests the channel's disconnect, timeout and capacity rules, its behaviour under several
 * producers and consumers, and how a joined thread hands back its value or failure. The channel
 * tests end one side by resetting its handles, since a side counts as gone only when its last
 * handle is.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro;
using namespace std::chrono_literals;

TEST(Channel, ReceiveFailsOnlyAfterSendersGoneAndDrained) {
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(1);
    tx.send(2);
    // The two queued values must still arrive, in order, before Disconnected is reported.
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Ok);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiversGone) {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(tx.send(1));
    rx.reset();
    EXPECT_FALSE(tx.send(2));
    EXPECT_FALSE(tx.connected());
}

TEST(Channel, TimedAndEmptyReceive) {
    auto [tx, rx] = bounded_channel<int>(2);
    int v;
    // tx is still alive, so an empty queue gives Empty or Timeout and not Disconnected.
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
    EXPECT_EQ(rx.recv_timeout(v, 10ms), RecvStatus::Timeout);
    EXPECT_FALSE(tx.try_send(5).has_value());
    EXPECT_FALSE(tx.try_send(6).has_value());
    // A refused send hands the value back; an accepted one returns nothing.
    EXPECT_EQ(tx.try_send(7), 7);  // full
}

TEST(Channel, BoundedBlocksProducersAndKeepsEveryValue) {
    auto [tx, rx] = bounded_channel<int>(4);
    constexpr int kPerProducer = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) tx.send(p * kPerProducer + i);
        });
    // Each producer holds its own copy. If this one stayed, recv would never return nullopt and
    // joining the consumers would hang.
    tx.reset();
    std::atomic<long long> sum = 0;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([rx = rx, &sum]() mutable {
            while (auto v = rx.recv()) sum += *v;
        });
    for (auto& t : producers) t.join();
    for (auto& t : consumers) t.join();
    long long n = 4LL * kPerProducer;
    // Producer p sends 5000 numbers from p * 5000, so together they send 0 to 19999 once each,
    // which add up to 199990000. A lost value other than 0, or a repeated one, would change the
    // sum.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Thread, JoinGivesValueOrRoleNamedFailure) {
    auto ok = spawn_named("vantoro-test", [] { return 41 + 1; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->join("test thread failed").value(), 42);

    auto bad = spawn_named("vantoro-test", []() -> int { throw 1; });
    ASSERT_TRUE(bad);
    auto r = bad->join("reader thread failed");
    ASSERT_FALSE(r);
    // The text comes from the join call; the thrown 1 does not appear in it.
    EXPECT_EQ(r.error().to_string(), "reader thread failed");

    auto v = spawn_named("vantoro-void", [] {});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->join("void thread failed"));
    EXPECT_GE(cpu_count(), 1u);
}
