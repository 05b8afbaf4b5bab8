#pragma once
// One ticket transfer as the HTTPS route runs it: what moves, the progress
// every thread of the run reports into, and the wire route's outcome when a
// faster route finished it. Built once and lent to every thread of the run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/rate_limit.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"
#include "vantoro/receive/ticket_route/route.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"
#include "vantoro/worker/route/route_choice.hpp"

namespace vantoro::desktop {

using receive::Route;

using RouteEntries =
    std::variant<std::vector<receive::UploadEntry>, std::vector<receive::DownloadEntry>>;

struct RouteRun {
    RouteRun(const receive::HttpsClient& client, const engine::Ticket& ticket, const WorkerJob& job)
        : client(client), ticket(ticket), job(job) {}

    RouteEntries entries;  // which of the two tells the direction
    std::string name;      // shown on the console
    uint64_t total = 0;
    uint64_t lanes = 8;
    const receive::HttpsClient& client;
    const engine::Ticket& ticket;
    const WorkerJob& job;
    // Handed on unread to the faster route.
    std::optional<UploadHint> hint;
    uint64_t reused_bytes = 0;
    // The job's speed limit, one bucket for every HTTPS connection of the
    // transfer; none without a limit.
    std::shared_ptr<receive::RateLimit> limit;

    // What the HTTPS run in progress last reported; replaced, never added to.
    std::atomic<uint64_t> done{0};
    // What the HTTPS runs that ended without error moved, together.
    std::atomic<uint64_t> https_bytes{0};
    // Set while the last route note was the checking note: the next HTTPS
    // run says so in its route line.
    std::atomic<bool> checking{false};

    // The wire route's outcome, left by the faster route when it ends.
    void leave_outcome(Outcome outcome);
    std::optional<Outcome> take_outcome();

    bool is_upload() const { return entries.index() == 0; }

  private:
    std::mutex mutex_;
    std::optional<Outcome> outcome_;
};

// The job's lane count for HTTPS (engine::streams_for_lanes).
uint64_t https_lane_count(uint64_t job_lanes);

// The route's name in notes: "HTTPS", "Vantoro (UDP)", "Vantoro (TCP)".
std::string_view route_name(Route route);
// The transport word the wire route takes for it: "https", "udp", "tcp".
std::string_view route_transport(Route route);

enum class RouteNote { Checking, Switched, Stopped };
// Prints the note that tells what the route driver does and keeps the
// run's checking flag: set by the checking note, cleared by the others.
void note_https_connected(RouteRun& run, RouteNote kind, Route route);
// The note's text without its prefix.
std::string route_note_text(RouteNote kind, Route route);

}  // namespace vantoro::desktop
