#pragma once
// One session of the wire route by the ticket's direction and version: where
// a download goes, what an upload sends.

#include <optional>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/worker/contract/worker_job.hpp"
#include "vantoro/worker/route/route_choice.hpp"

namespace vantoro::desktop {

Result<void> run_wire_session(const engine::Ticket& ticket, const WorkerJob& job,
                              const engine::SessionTarget& target,
                              const engine::XferOptions& options,
                              const std::optional<UploadHint>& hint, engine::SessionReport& report);

}  // namespace vantoro::desktop
