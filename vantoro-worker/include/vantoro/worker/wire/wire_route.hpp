#pragma once
// The wire route: a ticket's transfer over the server's transfer port, on
// UDP lanes or sealed TCP streams, repeated after failures by the retry
// rules, ending in the worker's Outcome.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"
#include "vantoro/worker/route/route_choice.hpp"

namespace vantoro::desktop {

// One try's session settings and the lines that announce them.
struct WireTryPlan {
    engine::XferOptions options;
    std::string lanes_line;                 // with its line feed
    std::optional<std::string> route_line;  // only when the job forces a transport
};

// The settings of one try from the job and the rate (bytes/s) the path
// memory remembers for the server, when it remembers one.
WireTryPlan plan_wire_try(const WorkerJob& job, std::optional<double> remembered_rate);

struct WireSeams {
    engine::RetrySeams retry;
    // The path memory's fresh rate for the target, bytes/s.
    std::function<std::optional<double>(const engine::SessionTarget&)> remembered_rate;
};

WireSeams system_wire_seams();

// Whether a try got any byte across in this try, also when it then failed
// and its report says nothing. Each item's first tick is its baseline: what
// a continued transfer found already in place is not moved by this try.
class MovedWatch final : public engine::ProgressObserver {
  public:
    void progressed(const engine::ProgressTick& tick) override;
    void item_finished(uint64_t bytes, uint64_t now) override;
    bool moved() const { return moved_.load(); }

  private:
    static constexpr uint64_t kNoBase = UINT64_MAX;
    std::atomic<uint64_t> base_{kNoBase};
    std::atomic<bool> moved_{false};
};

// What a try moved, as the retry rules count it: the report's bytes less
// those it found in place, else one when the watch saw bytes move.
uint64_t moved_in_try(const engine::SessionReport& report, const MovedWatch& watch);

// The outcome of the wire route and, when it failed, the final error itself:
// a caller that goes on after it tells a far end's report by its kind.
struct WireRun {
    Outcome outcome;
    std::optional<Error> error;
};

// Never fails otherwise: every failure ends in the outcome's error. `share`
// is given only when HTTPS lanes run beside a download.
WireRun run_wire_tries(const engine::Ticket& ticket, const WorkerJob& job,
                       std::shared_ptr<engine::RouteShare> share,
                       const std::optional<UploadHint>& hint, const WireSeams& seams);

// The same, its outcome only.
Outcome run_ticket_wire(const engine::Ticket& ticket, const WorkerJob& job,
                        std::shared_ptr<engine::RouteShare> share,
                        const std::optional<UploadHint>& hint, const WireSeams& seams);

}  // namespace vantoro::desktop
