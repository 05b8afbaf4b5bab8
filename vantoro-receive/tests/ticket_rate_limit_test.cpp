#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <thread>

#include "support/ticket_fixture.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/rate_limit.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A clock that moves only when someone sleeps.
struct FakeTime {
    std::mutex mu;
    receive::Clock::time_point now{};
    Pacer pacer() {
        return {[this] {
                    std::lock_guard lock(mu);
                    return now;
                },
                [this](Millis d, const std::atomic<bool>* stop) {
                    if (stop != nullptr && stop->load()) return;
                    std::lock_guard lock(mu);
                    now += d;
                }};
    }
    double seconds() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }
};

TEST(RateLimit, TheJobsBitsPerSecondWithAFloor) {
    EXPECT_EQ(rate_limit_for(0), nullptr);
    EXPECT_EQ(rate_limit_for(8)->bytes_per_second(), 12'500.0);
    EXPECT_EQ(rate_limit_for(99'999)->bytes_per_second(), 12'500.0);
    EXPECT_EQ(rate_limit_for(40'000'000)->bytes_per_second(), 5'000'000.0);
}

TEST(RateLimit, BytesTakeTheirTimeWhateverTheChunks) {
    struct Case {
        double rate;
        uint64_t chunk, total;
    } cases[] = {{12'500, 1'000, 100'000},
                 {12'500, 256 * 1024, 1 << 20},
                 {1e6, 16 * 1024, 10 << 20},
                 {1e6, 1, 50'000}};
    for (const auto& c : cases) {
        FakeTime time;
        RateLimit limit(c.rate, time.pacer());
        for (uint64_t done = 0; done < c.total; done += c.chunk) limit.take(c.chunk);
        // A twentieth of a second may go at once; the rest waits for the rate.
        const double least = std::max(0.0, (static_cast<double>(c.total) - c.rate * 0.05) / c.rate);
        const double most = least + static_cast<double>(c.chunk) / c.rate + 0.01;
        EXPECT_GE(time.seconds(), least - 0.001) << c.rate << " " << c.chunk;
        EXPECT_LE(time.seconds(), most) << c.rate << " " << c.chunk;
    }
    // A pause earns no more than the burst.
    FakeTime time;
    RateLimit limit(1e6, time.pacer());
    time.now += 3600s;
    const auto before = time.now;
    limit.take(1'050'000);
    EXPECT_GE(time.now - before, 1s);
}

TEST(RateLimit, AStopEndsTheWaitButTheBytesStayTaken) {
    FakeTime time;
    RateLimit limit(12'500, time.pacer());
    std::atomic<bool> stop{true};
    limit.take(1'000'000, &stop);
    EXPECT_EQ(time.now, receive::Clock::time_point{});
    limit.take(1);  // waits for what the stopped taker took
    EXPECT_GE(time.seconds(), 79.0);
}

// Several threads share one limit: together they keep to it (a lower bound
// only, on the real clock).
TEST(RateLimit, ThreadsShareOneLimit) {
    RateLimit limit(4'000'000, real_pacer());
    const auto t0 = receive::Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) limit.take(32 * 1024);
        });
    }
    for (auto& t : threads) t.join();
    // 2.5 MiB at 4 MB/s, less the first twentieth of a second.
    EXPECT_GE(receive::Clock::now() - t0, 600ms);
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A limited lane waits a millisecond or two at a time, many times a second:
// the real wait sleeps all of it. (Cut to whole milliseconds, the last one of
// every wait was spun through: about a millisecond of processor per wait.)
TEST(RealPacer, ShortWaitsSleepRatherThanSpin) {
    const double before = thread_cpu_seconds();
    const auto t0 = receive::Clock::now();
    for (int i = 0; i < 20; ++i) real_pacer().sleep(Millis(2), nullptr);
    EXPECT_GE(receive::Clock::now() - t0, 40ms);
    EXPECT_LT(thread_cpu_seconds() - before, 0.005);
}

class LimitedTransferTest : public TicketTest {};

TEST_F(LimitedTransferTest, DownloadLanesAndUploadPartsKeepToTheLimit) {
    constexpr uint64_t kSize = 3 << 20;
    write_file(served / "f", random_bytes(kSize, 4));
    api->admit(ApiTicket{"down", false, served / "f"});
    auto limit = rate_limit_for(16'000'000);  // 2 MB/s
    std::atomic<bool> stop{false};
    auto t0 = receive::Clock::now();
    auto end =
        ticket_download(client(), "down", {DownloadEntry{std::nullopt, "", local / "f", kSize}}, 4,
                        stop, {}, real_pacer(), limit.get());
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_GE(receive::Clock::now() - t0, 1400ms);
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));

    fs::create_directories(served / "in");
    api->admit(ApiTicket{"up", true, served / "in", "f", 1 << 20, 4});
    limit = rate_limit_for(16'000'000);
    std::atomic<uint64_t> total{0};
    t0 = receive::Clock::now();
    auto sent = ticket_upload(client(), "up", {"f", local / "f"}, 4, &stop, total, {}, real_pacer(),
                              limit.get());
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_GE(receive::Clock::now() - t0, 1400ms);
    EXPECT_EQ(b3sum(served / "in" / "f"), b3sum(local / "f"));
}

// A lane takes its bytes from the limit before it reads them: however much
// the server has sent ahead into the connection while the lane waited, what
// lands in the part file never runs ahead of the limit by more than its
// burst and a grant. (A lane that read first and then waited for what it
// read ran up to a whole buffer ahead.) The part file is made sparse, so
// the blocks it holds are what was written; only an upper bound is checked,
// which a slow machine keeps too.
TEST_F(LimitedTransferTest, ADownloadNeverRunsAheadOfTheLimit) {
    constexpr uint64_t kSize = 3 << 20;
    constexpr double kRate = 2'000'000;
    write_file(served / "f", random_bytes(kSize, 5));
    api->admit(ApiTicket{"down", false, served / "f"});
    auto limit = rate_limit_for(static_cast<uint64_t>(kRate * 8));
    const fs::path part = resume_file_path(local / "f")->part;
    const auto t0 = receive::Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread watch([&] {
        while (!done.load()) {
            struct stat st{};
            if (::stat(part.c_str(), &st) == 0) {
                const double t = std::chrono::duration<double>(receive::Clock::now() - t0).count();
                worst = std::max(worst, static_cast<double>(st.st_blocks) * 512 - kRate * t);
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    auto end =
        ticket_download(client(), "down", {DownloadEntry{std::nullopt, "", local / "f", kSize}}, 1,
                        stop, {}, real_pacer(), limit.get());
    done = true;
    watch.join();
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    // The burst (a twentieth of a second), one grant, and a page the file
    // system may round up to.
    EXPECT_LE(worst, kRate * 0.05 + static_cast<double>(limit->grant()) + 4096) << worst;
}

}  // namespace
