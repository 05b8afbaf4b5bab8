/*
 * Checks the request that stops a ticket and how its answers are read. The fixture admits a ticket
 * at the fake API and fills in a matching one for the caller. One test lets the API answer and
 * inspects what arrived, the other queues answers of its own ahead of the API's.
 */
#include <gtest/gtest.h>

#include "support/ticket_fixture.hpp"
#include "vantoro/receive/stop.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

namespace {

const std::string kStop = "/api/v1/transfers/ticket/stop";

class StopTest : public TicketTest {
  protected:
    void SetUp() override {
        TicketTest::SetUp();
        api->admit(ApiTicket{"halt", false, served.path()});
        // Has to equal the name admitted above, since this is what goes out in the ticket header.
        ticket.s = "halt";
        ticket.i = {77, 78};
    }
    engine::Ticket ticket;
};

TEST_F(StopTest, TheReasonGoesOutForTheFirstLane) {
    auto paused = stop_ticket(client(), ticket, StopReason::Paused);
    ASSERT_TRUE(paused) << paused.error().to_string();
    EXPECT_TRUE(*paused);
    ASSERT_TRUE(stop_ticket(client(), ticket, StopReason::Canceled));
    EXPECT_EQ(api->stop_bodies("halt"),
              (std::vector<std::string>{R"({"lane":77,"reason":"paused"})",
                                        R"({"lane":77,"reason":"canceled"})"}));
    auto sent = requests_to("stop");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("x-vantoro-ticket"), "halt");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(StopTest, Answers) {
    struct Case {
        uint16_t status;
        std::string body;
        // A 404 is no error but a plain false, while 410 is an error. The array [true] is read
        // like an object with stopped set to true.
        std::optional<bool> want;  // none: an error
        std::string error;
    } cases[] = {
        {404, R"({"error":{"code":"not_found"}})", false, ""},
        {200, R"({"stopped":false,"later":1})", false, ""},
        {200, "[true]", true, ""},
        {200, "{}", std::nullopt, " answered in a way this version does not understand"},
        {410, "", std::nullopt, " refused: 410 Gone"},
    };
    for (const auto& c : cases) {
        server->queue_fault(kStop, Script{c.status, c.body});
        auto r = stop_ticket(client(), ticket, StopReason::Paused);
        if (c.want) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.want) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            // A search with rfind from position 0 is a test for how the text begins, so whatever
            // follows the expected sentence is left open.
            EXPECT_EQ(r.error().to_string().rfind(host() + c.error, 0), 0u)
                << r.error().to_string();
        }
    }
}

}  // namespace
