#pragma once
// Before the route of a single-file transfer runs, the worker tries to make
// it a delta: a download leaves a reuse plan beside its part file, an upload
// lets the server build what it can from its own copy. Progress shows as
// step lines; a local disk slower than the connection stops the comparison.
// After the route, the file's chunk list is kept for the next delta. Nothing
// here ever fails the transfer: every problem means no delta.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/delta/delta.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"
#include "vantoro/worker/route/route_choice.hpp"

namespace vantoro::desktop {

inline constexpr receive::Millis kStepLineGap{250};
inline constexpr receive::Millis kSlowDiskGrace{1'000};

// The state behind the step lines of one preparation, used from one thread.
class StepReporter {
  public:
    using Print = std::function<void(const std::string&)>;
    // `carried_bps`: what an earlier attempt carried; 0 turns the slow-disk
    // rule off.
    StepReporter(uint64_t carried_bps, const receive::Pacer& pacer, Print print);

    // Prints the line unless one of the same kind went out less than 250 ms
    // ago and the step is not complete. A comparison that, after its first
    // second, reads slower than three times the link rate is stopped (false).
    bool report(engine::StepKind kind, uint64_t done, uint64_t total);
    // Prints the line whatever the throttle says.
    void print_now(engine::StepKind kind, uint64_t done, uint64_t total);

    bool printed_any() const { return last_at_.has_value(); }
    bool slow_disk() const { return slow_disk_; }

  private:
    void print_at(receive::Clock::time_point now, engine::StepKind kind, uint64_t done,
                  uint64_t total);

    const receive::Pacer& pacer_;
    Print print_;
    double link_rate_;  // bytes per second
    std::optional<receive::Clock::time_point> compare_start_;
    bool slow_disk_ = false;
    engine::StepKind last_kind_ = engine::StepKind::Server;
    std::optional<receive::Clock::time_point> last_at_;
};

// What the route and keep_chunk_list need of the preparation.
struct DeltaPrepared {
    std::optional<UploadHint> hint;
    uint64_t reused = 0;
    std::filesystem::path file;           // the file whose list is kept
    std::optional<engine::Stamp> before;  // an upload's file before the transfer
    std::optional<engine::delta::ChunkList> keep;
};

struct DeltaSeams {
    const receive::Pacer* pacer = &receive::real_pacer();
    StepReporter::Print print;  // default: standard error under its lock
};

// The preparation for a version-1 ticket's transfer (callers skip others).
DeltaPrepared prepare_delta(const WorkerJob& job, const engine::Ticket& ticket,
                            const DeltaSeams& seams = {});

// Keeps the file's chunk list in the job's `lists` folder after the route:
// a download's only when it was verified, under its new stamp; an upload's
// under the stamp from before the transfer, whatever the outcome.
void keep_chunk_list(const WorkerJob& job, const DeltaPrepared& prep, const Outcome& outcome);

}  // namespace vantoro::desktop
