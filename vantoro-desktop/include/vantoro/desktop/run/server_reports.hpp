#pragma once
// What the runner tells a transfer's server on the side: a job's state word
// (fire and forget) and the stop of a transfer before its worker is cut off.
// Both go to the ticket API over HTTPS and never reach the user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/worker_control.hpp"
#include "vantoro/engine/ticket/ticket.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

// Reports the word on a detached "vantoro-outcome" thread; a text that is no
// ticket reports nothing. Returns at once.
void spawn_job_report(const std::optional<std::string>& ticket_text, std::string word,
                      uint64_t bytes);

// A started "vantoro-stop" thread that tells the server; `finished` turns
// true when its request is over.
struct TicketStop {
    JoinHandle<void> thread;
    std::shared_ptr<std::atomic<bool>> finished;
    bool done() const { return finished->load(); }
};

// Starts the stop request, or none without a readable ticket text.
std::optional<TicketStop> spawn_ticket_stop(const std::optional<std::string>& ticket_text,
                                            StopReason reason);


}  // namespace vantoro::desktop
