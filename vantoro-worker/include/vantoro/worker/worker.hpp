#pragma once
// The transfer worker: the headless mode of the program that runs exactly
// one transfer. It reads a WorkerJob on standard input, prints progress lines
// on standard error and one Outcome line on standard output, and exits with
// 0 when the transfer finished, else 1.

#include <string>

#include "vantoro/util/error.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/delta/delta_prep.hpp"
#include "vantoro/worker/route/route_choice.hpp"

namespace vantoro::desktop {

// The whole worker on the process's standard streams; the exit code.
int worker_main();

// The delta preparation of a single-file ticket; empty: no delta is tried.
using DeltaStep = std::function<DeltaPrepared(const WorkerJob&, const engine::Ticket&)>;

// From the bytes on standard input (or the error reading them) to the
// outcome to print: the job, its ticket, the delta and the chosen route.
Outcome run_worker_input(const Result<std::string>& input, const RouteSeams& seams,
                         const DeltaStep& delta = {});

// The routes and server questions of a real run.
RouteSeams worker_route_seams();

}  // namespace vantoro::desktop
