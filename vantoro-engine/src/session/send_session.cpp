/*
 * Runs the sending side of a session. The options are settled from path memory and the size of the
 * source, the far end is connected, and the transport that results picks the driver for lanes or
 * for streams. A run over lanes also saves its measured rate to path memory for later sessions.
 */
#include "vantoro/engine/session/send_session.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "platform/process_cpu.hpp"
#include "report/udp_report.hpp"
#include "vantoro/engine/sender/send_runner.hpp"

namespace vantoro::engine {
namespace {

SendLaneSettings lane_settings(const XferOptions& o) {
    SendLaneSettings s;
    s.expect_rate = o.expect_rate;
    s.max_rate = o.max_rate;
    s.min_rate = o.min_rate;
    s.start_rate = o.start_rate;
    s.lanes = 1;  // the runner counts the lanes it is given
    s.batch_segments = o.gso;
    s.progress = o.progress;
    s.observer = o.observer;
    s.resume = o.resume;
    s.stop = o.stop;
    return s;
}

}  // namespace

Result<void> send_over_lanes(const SessionTarget& target, LanesTransport transport,
                             ItemSource& source, const XferOptions& run, SessionReport& report) {
    warn_small_udp_buffers(transport.lanes.front(), *progress_observer(run.progress, run.observer));
    SendLanesRun lanes_run = run_send_lanes(std::move(transport.lanes), source, lane_settings(run));
    report.cpu_seconds = process_cpu_seconds();
    if (!lanes_run.result) {
        // A failed run still leaves its CPU time and, when lane 0 came back, its UDP figures in
        // the report.
        if (lanes_run.lane0) fill_udp_report(report, *lanes_run.lane0);
        return std::unexpected(std::move(lanes_run.result).error());
    }
    // The path is saved and the report filled before the finished check at the end, so a send that
    // was not confirmed returns an error but leaves both behind. The lower of the two sums is
    // remembered: 90 and 100 store 90.
    const SendOutcome& outcome = *lanes_run.result;
    // fmin passes over a figure that is not a number in favour of the other.
    save_path_memory(target, std::fmin(outcome.rate_sum, outcome.bottleneck_sum),
                     outcome.min_rtt_ms, outcome.lanes);
    record_send_outcome(report, outcome);
    if (lanes_run.lane0) fill_udp_report(report, *lanes_run.lane0);
    // Lane 0 is let go only after its figures have been read into the report.
    lanes_run.lane0.reset();
    if (!outcome.finished)
        return fail(
            "the server did not confirm that it saved the file, so it may not be there; send it "
            "again");
    return {};
}

XferOptions send_run_options(const SessionTarget& target, const ItemSource& source,
                             const XferOptions& options) {
    XferOptions run = apply_path_memory(target, options);
    // This tests the caller's options, not run: path memory has already put a lane count in place
    // of the zero there. A count the caller chose stays as it is, and an item of unknown size
    // keeps the count chosen for the path.
    if (options.lanes == 0) {
        const auto size = source.size();
        if (size && *size < kSingleLaneItemBytes) run.lanes = 1;
    }
    return run;
}

// Uses the options as they are given. Path memory and the small-item rule have to be applied
// beforehand, as send_session does through send_run_options.
Result<Transport> connect_far_end(const SessionTarget& target, const XferOptions& options,
                                  const SessionSystem& system) {
    return connect_target(target, options, system);
}

Result<void> send_session(const SessionTarget& target, ItemSource& source,
                          const XferOptions& options, SessionReport& report,
                          const SessionSystem& system) {
    const XferOptions run = send_run_options(target, source, options);
    Transport transport = VT_TRY(connect_far_end(target, run, system));
    if (auto* lanes = std::get_if<LanesTransport>(&transport))
        return send_over_lanes(target, std::move(*lanes), source, run, report);
    return send_over_streams(std::move(std::get<StreamsTransport>(transport)), source, run, report);
}

}  // namespace vantoro::engine
