/*
 * Works out the settings of one wire try and the lines that announce them. The job's settings give
 * the base options; a rate carried over from earlier then adjusts them, but only when no rate is
 * remembered for the path. The lanes line is chosen last, since it reports which of these sources
 * decided.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/route/lines.hpp"
#include "vantoro/worker/wire/wire_route.hpp"

namespace vantoro::desktop {

namespace {

// A carried rate starts the controller at this share of it.
constexpr double kCarriedStartShare = 0.75;

uint64_t lanes_for_rate(double rate) {
    return engine::lanes_for_remembered_path(engine::PathLookup{true, rate});
}

std::string bits_per_second(double bytes_per_second) {
    const double bits = bytes_per_second * 8.0;
    // The negated test also catches NaN, and the upper bound keeps the cast within 64 bits.
    if (!(bits >= 0) || bits >= 18446744073709551615.0) return "0";
    return std::to_string(static_cast<uint64_t>(bits));
}

}  // namespace

WireTryPlan plan_wire_try(const WorkerJob& job, std::optional<double> remembered_rate) {
    engine::JobTransferSettings settings;
    settings.transport = job.transport;
    settings.max_rate_bits = job.max_rate_bps;
    settings.lanes = job.lanes;
    WireTryPlan plan;
    engine::XferOptions& o = plan.options;
    o = engine::xfer_options_for_job(settings);
    // The sender of a download is the server: the limit reaches it as the
    // send limit of this side's acknowledgements.
    if (job.max_rate_bps != 0)
        o.receive_limit =
            std::make_shared<std::atomic<uint64_t>>(static_cast<uint64_t>(o.max_rate));
    const uint64_t lanes_asked = engine::capped_lanes(job.lanes);
    // Bits to bytes: 80,000,000 carried becomes 10,000,000 here. With a higher maximum rate, the
    // start rate below is at least 7,500,000 and the lanes line ends in history:80000000.
    const double carried = static_cast<double>(job.carried_bps) / 8.0;

    std::optional<double> history = remembered_rate;
    if (!remembered_rate && carried != 0) {
        const double r = std::min(o.max_rate, carried);
        o.start_rate = std::max(o.start_rate, kCarriedStartShare * r);
        o.expect_rate = r;
        // Lanes the job asked for are kept, and tcp keeps the count it already has.
        if (lanes_asked == 0 && o.transport != "tcp") o.lanes = o.streams = lanes_for_rate(r);
        history = r;
    }

    if (lanes_asked != 0)
        plan.lanes_line = engine::lanes_line(lanes_asked, "");
    else if (o.transport == "tcp")
        plan.lanes_line = engine::lanes_line(engine::kAutomaticStreams, "tcp");
    else if (!history)
        plan.lanes_line = engine::lanes_line(engine::kNewPathLanes, "new");
    else
        plan.lanes_line =
            engine::lanes_line(lanes_for_rate(*history), "history:" + bits_per_second(*history));
    // Any other transport leaves the route line unset, so none is printed.
    if (o.transport == "udp" || o.transport == "tcp")
        plan.route_line = engine::route_line(o.transport);
    return plan;
}

}  // namespace vantoro::desktop
