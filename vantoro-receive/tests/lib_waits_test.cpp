#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/ticket_request.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

namespace {

// A clock that only moves when the code under test sleeps.
struct FakePacer {
    receive::Clock::time_point at = receive::Clock::now();
    std::vector<long> slept_ms;
    Pacer pacer() {
        return Pacer{[this] { return at; },
                     [this](Millis d, const std::atomic<bool>*) {
                         slept_ms.push_back(d.count());
                         at += d;
                     }};
    }
};

const std::string kPath = "/api/v1/transfers/ticket/content";

}  // namespace

class WaitsTest : public HttpsTest {
  protected:
    Result<Answer> get(FakePacer& fake, WaitRule rule) {
        auto c = client();
        return send_waiting(
            c, [&] { return ticket_request(c, "GET", "content", "s", Millis(5000)); }, rule,
            fake.pacer());
    }
};

TEST_F(WaitsTest, BusyAndUnavailableAreWaitedOutWithinTheirWindows) {
    server->script(kPath, Script{206, "x"});
    // 409 every 5 s, 503 every 10 s, Retry-After replacing the wait.
    FakePacer fake;
    server->queue_fault(kPath, Script{409});
    server->queue_fault(kPath, Script{409, "", "application/json", {{"Retry-After", "soon"}}});
    server->queue_fault(kPath, Script{503});
    server->queue_fault(kPath, Script{503, "", "application/json", {{"Retry-After", "0"}}});
    server->queue_fault(kPath, Script{503, "", "application/json", {{"Retry-After", "600"}}});
    auto answer = get(fake, WaitRule{true});
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->status(), 206);
    EXPECT_EQ(fake.slept_ms, (std::vector<long>{5000, 5000, 10000, 1000, 120000}));

    // Without the Retry-After rule the header is not read.
    FakePacer plain;
    server->queue_fault(kPath, Script{503, "", "application/json", {{"Retry-After", "1"}}});
    auto again = get(plain, WaitRule{});
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(plain.slept_ms, (std::vector<long>{10000}));
}

TEST_F(WaitsTest, AWindowThatHasPassedReturnsTheRefusal) {
    // 409 for good: 24 waits of 5 s reach 120 s, then the refusal stands.
    server->script(kPath, Script{409});
    FakePacer fake;
    auto answer = get(fake, WaitRule{true});
    ASSERT_FALSE(answer);
    EXPECT_EQ(fake.slept_ms.size(), 24u);
    const Refused* r = answer.error().find_detail<Refused>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(answer.error().to_string(), host() + " refused: 409 Conflict");

    // Other statuses are never asked again.
    server->script(kPath, Script{404, R"({"error":{"code":"gone","message":"It is gone."}})"});
    FakePacer once;
    answer = get(once, WaitRule{true});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(once.slept_ms.empty());
    EXPECT_EQ(answer.error().to_string(), "It is gone.");
}
