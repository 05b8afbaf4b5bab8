#pragma once
// Which route carries a worker's transfer, and the carry-on over HTTPS after
// a wire transfer whose transfer port never answered. The routes and the
// server questions are handed in, so the choice can run against fakes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/listing.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {

// What the delta preparation learnt about a file to upload: its BLAKE3 for
// exactly this version of the file.
struct UploadHint {
    engine::Stamp stamp;
    std::string blake3;  // lower-case hex
};

// Whether the server still serves a ticket's files.
using receive::FilesProbe;

struct RouteSeams {
    // The server's capability words; an error when its HTTPS client cannot be
    // built or its certificate was refused.
    std::function<Result<std::vector<std::string>>(const engine::Ticket&)> capabilities;
    // The wire route (UDP lanes or TCP streams) with its retries.
    std::function<Outcome(const engine::Ticket&, const WorkerJob&,
                          const std::optional<UploadHint>&)>
        wire;
    // HTTPS first, checking for a faster route; when empty, the wire route.
    std::function<Outcome(const engine::Ticket&, const WorkerJob&, const std::optional<UploadHint>&,
                          uint64_t reused_bytes)>
        https_auto;
    // HTTPS alone, after checking that the server offers it.
    std::function<Outcome(const engine::Ticket&, const WorkerJob&)> https_checked;
    // The files probe; none when the server's HTTPS client cannot be built.
    std::function<std::optional<FilesProbe>(const engine::Ticket&)> probe;
    // Whether the server lists this capability word.
    std::function<bool(const engine::Ticket&, const std::string&)> has_capability;
};

// Runs the transfer on the route the job's transport picks ("https", "auto",
// anything else the wire route alone) and carries a wire transfer that got
// no answer over to HTTPS where the job and the server allow it. A failed
// transfer whose link the server no longer serves ends with `no_answer`.
Outcome run_chosen_route(const engine::Ticket& ticket, const WorkerJob& job,
                         const std::optional<UploadHint>& hint, uint64_t reused_bytes,
                         const RouteSeams& seams);

}  // namespace vantoro::desktop
