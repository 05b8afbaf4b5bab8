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
#include <utility>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/desktop/records/worker_control.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

// Reports the word on a detached "vantoro-outcome" thread; a text that is no
// ticket reports nothing. Returns at once.
void spawn_job_report(const std::optional<TicketText>& ticket, std::string word, uint64_t bytes);

// A started "vantoro-stop" thread that tells the server; `finished` turns
// true when its request is over.
struct TicketStop {
    JoinHandle<void> thread;
    std::shared_ptr<std::atomic<bool>> finished;
    bool done() const { return finished->load(); }
};

// Starts the stop request, or none without a readable ticket text.
std::optional<TicketStop> spawn_ticket_stop(const std::optional<TicketText>& ticket,
                                            StopReason reason);

// After a successful upload through a version-2 ticket: asks the server which
// arrived files it had to save under another name, and says so in the job's
// message. Any failure on the way leaves the job as it is. Call without the
// state lock; it blocks while the server places the files.
void report_renamed_uploads(AppState& state, uint64_t job_id);

// The message for the files the server saved under other names.
std::string renamed_message(const std::vector<std::pair<std::string, std::string>>& renamed);

}  // namespace vantoro::desktop
