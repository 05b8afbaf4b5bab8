#pragma once
// The loopback HTTPS server with its ticket API, and scratch folders for the
// files it serves and receives.

#include <memory>

#include "support/https_fixture.hpp"
#include "support/scratch.hpp"
#include "vantoro/testserver/ticket_api.hpp"

namespace vantoro::receive::testing {

using engine::test_support::b3sum;
using engine::test_support::random_bytes;
using engine::test_support::read_file;
using engine::test_support::ScratchDir;
using engine::test_support::write_file;
using testserver::ApiTicket;
using testserver::ContentFault;
using testserver::TicketApi;

inline constexpr uint64_t MiB = 1 << 20;

class TicketTest : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        api = std::make_unique<TicketApi>(*server);
    }
    void TearDown() override {
        api.reset();  // ends stalled answers before the server stops
        HttpsTest::TearDown();
    }

    // The requests for one endpoint of the ticket API.
    std::vector<testserver::ReceivedRequest> requests_to(const std::string& endpoint) const {
        std::vector<testserver::ReceivedRequest> out;
        for (auto& r : server->requests()) {
            if (r.path == "/api/v1/transfers/ticket/" + endpoint) out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<TicketApi> api;
    ScratchDir served;
    ScratchDir local;
};

}  // namespace vantoro::receive::testing
