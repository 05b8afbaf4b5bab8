/*
 * Checks how send_waiting deals with a server that is busy or unavailable for a while. A scripted
 * server gives the refusals, and a fake clock takes the place of real sleeping, so waits of
 * minutes pass at once. The tests compare the recorded sleeps with the expected ones, and cover
 * the end of the waiting window as well as a stop that arrives during a sleep.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/https_fixture.hpp"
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
    std::function<void()> during_sleep;
    // Both functions hold a pointer to this object, so it has to outlive the pacer and must not be
    // moved while the pacer is in use. The hook runs after the clock has advanced.
    Pacer pacer() {
        return Pacer{[this] { return at; },
                     [this](Millis d, const std::atomic<bool>*) {
                         slept_ms.push_back(d.count());
                         at += d;
                         if (during_sleep) during_sleep();
                     }};
    }
};

const std::string kPath = "/api/v1/transfers/ticket/content";

}  // namespace

class WaitsTest : public HttpsTest {
  protected:
    // Flattens the two levels of the result: a failure is passed on, an empty answer becomes the
    // error "stopped", and otherwise the answer itself comes back.
    Result<Answer> get(FakePacer& fake, WaitRule rule, const std::atomic<bool>* stop = nullptr) {
        auto c = client();
        auto got = send_waiting(
            c, [&] { return ticket_request(c, "GET", "content", "s", Millis(5000)); }, rule,
            fake.pacer(), stop);
        if (!got) return std::unexpected(std::move(got).error());
        if (!*got) return fail("stopped");
        return std::move(**got);
    }
};

TEST_F(WaitsTest, BusyAndUnavailableAreWaitedOutWithinTheirWindows) {
    server->script(kPath, Script{206, "x"});
    // 409 every 5 s, 503 every 10 s, Retry-After replacing the wait.
    FakePacer fake;
    // The queued refusals are used up in this order before the standing 206 is reached. The
    // unreadable "soon" leaves the usual 5 s in place, "0" is raised to 1 s and "600" is cut to
    // 120 s.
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
    // A default WaitRule ignores the header, so the wait stays at 10 s although the server asked
    // for 1.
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
    // The wait rule is the same as before, yet a 404 comes back without a sleep, carrying the
    // message from the body.
    answer = get(once, WaitRule{true});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(once.slept_ms.empty());
    EXPECT_EQ(answer.error().to_string(), "It is gone.");
}

TEST_F(WaitsTest, AStopDuringAWaitEndsItWithoutAnError) {
    // The stop comes while a busy or unavailable server is waited out: the
    // wait ends with no answer, and the refusal is no failure.
    for (const uint16_t status : {409, 503}) {
        SCOPED_TRACE(status);
        server->script(kPath, Script{status});
        std::atomic<bool> stop{false};
        FakePacer fake;
        // Sets the flag during the first sleep, so a correct wait records one sleep and does not
        // ask again.
        fake.during_sleep = [&] { stop = true; };
        auto c = client();
        auto got = send_waiting(
            c, [&] { return ticket_request(c, "GET", "content", "s", Millis(5000)); },
            WaitRule{true}, fake.pacer(), &stop);
        // A stop is told apart from a failure by the levels of the result: the outer one holds a
        // value, the inner one is empty.
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_FALSE(got->has_value());
        EXPECT_EQ(fake.slept_ms.size(), 1u);
    }
}
