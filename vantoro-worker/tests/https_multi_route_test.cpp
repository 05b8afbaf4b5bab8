// The HTTPS side of a multi-route upload against the loopback ticket API,
// on a clock that runs ahead of the real one while the coordinator polls.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ticket_fixture.hpp"
#include "vantoro/worker/https_route/route_driver.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::receive::testing;
namespace fs = std::filesystem;

namespace {

const std::string kRange = "/api/v1/transfers/ticket/range";

// Moves by what the coordinator asks to sleep, while a real millisecond
// passes: a window of seconds passes in a fraction of one.
struct FastClock {
    std::atomic<int64_t> ms{0};
    receive::Pacer pacer() {
        return receive::Pacer{
            [this] { return receive::Clock::time_point(std::chrono::milliseconds(ms.load())); },
            [this](receive::Millis d, const std::atomic<bool>*) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ms += d.count();
            }};
    }
};

class MultiRouteTest : public TicketTest {};

TEST_F(MultiRouteTest, AnUploadJudgesNoWindowBeforeItsFirstAcceptedChunk) {
    // 16 chunks of 1 MiB on two lanes; the server's front stays at 8 MiB, so
    // the lanes have the upper eight to send. The first answers take several
    // windows; each after them about a window's half. Judged from the start,
    // the lanes would have moved less than the front in their first judged
    // window and stopped; judged from their first accepted chunk they move
    // while the front stands still, and send all eight.
    const fs::path source = local / "up.bin";
    write_file(source, random_bytes(16 * MiB, 9));
    testserver::Script taken{204, "", "", {{"x-vantoro-front", std::to_string(8 * MiB)}}};
    taken.delay = std::chrono::milliseconds(700);
    for (int i = 0; i < 2; ++i) server->queue_fault(kRange, taken);
    taken.delay = std::chrono::milliseconds(150);
    for (int i = 0; i < 6; ++i) server->queue_fault(kRange, taken);

    engine::Ticket ticket;
    ticket.v = 1;
    ticket.d = "upload";
    ticket.s = "up";
    ticket.i = {7};
    const WorkerJob job;
    const auto c = client();
    RouteRun run(c, ticket, job);
    run.entries = std::vector<receive::UploadEntry>{{"", source}};
    run.lanes = 2;
    const std::atomic<bool> wire_finished{false};
    FastClock clock;
    const uint64_t moved = multi_route_coordinator(run, nullptr, wire_finished, clock.pacer());
    EXPECT_EQ(moved, 8 * MiB);
    EXPECT_EQ(requests_to("range").size(), 8u);
}

}  // namespace
