/*
 * Runs a transfer over the wire route, trying again until the retry rules call it done or failed.
 * Each try looks up the server, builds the target from the ticket, plans the rates and lanes,
 * prints the plan and then runs the session. A watch placed among the session's observers notes
 * whether data moved, and together with the session report it tells the retry rules how much the
 * try achieved. The outcome is built from the last try alone.
 */
#include "vantoro/worker/wire/wire_route.hpp"

#include <atomic>

#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/route/lines.hpp"
#include "vantoro/worker/route/stop_signal.hpp"
#include "wire_session.hpp"

namespace vantoro::desktop {

namespace {

// One try: find the server, announce the settings, run the session.
Result<void> run_try(const engine::Ticket& ticket, const WorkerJob& job,
                     const std::shared_ptr<engine::RouteShare>& share,
                     const std::optional<UploadHint>& hint, const WireSeams& seams,
                     const std::shared_ptr<MovedWatch>& watch, engine::SessionReport& report) {
    const std::string host = engine::split_host_port(ticket.h, 0).host;
    print_line(engine::note_line("looking up " + host));
    auto address = engine::resolve_address(host, ticket.p);
    if (!address) return fail(engine::mark_server_not_reached(std::move(address).error()));

    engine::SessionTarget target;
    target.conn_ids = ticket.i;
    target.udp_addr = *address;
    // Without a TCP port in the ticket, the target keeps no TCP address.
    if (ticket.t) {
        engine::SocketAddress tcp = *address;
        tcp.set_port(*ticket.t);
        target.tcp_addr = tcp;
    }
    target.wire_secret = engine::wire_secret_of(ticket.s);

    WireTryPlan plan = plan_wire_try(job, seams.remembered_rate(target));
    print_line(plan.lanes_line);
    if (plan.route_line) print_line(*plan.route_line);
    plan.options.multi_route_share = share;
    plan.options.stop = worker_session_stop();
    // Joined with the observer the plan already has, so progress is still reported while the watch
    // listens.
    plan.options.observer = engine::both_observers(
        engine::progress_observer(plan.options.progress, plan.options.observer), watch);
    // Counted until the session returns, so that a stop arriving meanwhile waits a while for the
    // outcome instead of ending the process at once.
    SessionUnderWay under_way;
    return run_wire_session(ticket, job, target, plan.options, hint, report);
}

std::optional<bool> verified_of(engine::Verified v) {
    switch (v) {
        case engine::Verified::Equal:
            return true;
        case engine::Verified::Different:
            return false;
        default:
            return std::nullopt;
    }
}

}  // namespace

void MovedWatch::progressed(const engine::ProgressTick& tick) {
    uint64_t base = kNoBase;
    // The first tick only sets the base, so bytes already there do not count as movement. If it is
    // 500, another 500 changes nothing and 700 marks movement. A failed exchange loads the stored
    // base into the local variable for the comparison below.
    if (base_.compare_exchange_strong(base, tick.done)) return;
    if (tick.done > base) moved_ = true;
}

void MovedWatch::item_finished(uint64_t bytes, uint64_t /*now*/) {
    if (bytes != 0) moved_ = true;
    // The next item's first tick sets a base of its own.
    base_ = kNoBase;
}

uint64_t moved_in_try(const engine::SessionReport& report, const MovedWatch& watch) {
    // 1000 bytes with 400 resumed give 600; the comparison keeps the unsigned subtraction from
    // wrapping.
    const uint64_t arrived =
        report.bytes > report.resumed_bytes ? report.bytes - report.resumed_bytes : 0;
    // Movement that the report does not show still counts, as a single byte.
    return arrived != 0 ? arrived : (watch.moved() ? 1 : 0);
}

WireSeams system_wire_seams() {
    WireSeams s;
    s.retry = engine::system_retry_seams();
    s.remembered_rate = [](const engine::SessionTarget& target) -> std::optional<double> {
        const auto lookup = engine::lookup_path_record(engine::path_memory_key(target));
        // A record that is not fresh counts as no remembered rate, which lets the plan use the
        // job's carried rate.
        if (!lookup.fresh) return std::nullopt;
        return lookup.rate;
    };
    return s;
}

WireRun run_wire_tries(const engine::Ticket& ticket, const WorkerJob& job,
                       std::shared_ptr<engine::RouteShare> share,
                       const std::optional<UploadHint>& hint, const WireSeams& seams) {
    // Lives outside the loop, so what it keeps carries over from try to try.
    engine::RetryRun tries(job.continuing, seams.retry);
    for (;;) {
        // The report and the watch are new for each try, so earlier progress is not counted again.
        engine::SessionReport report;
        auto watch = std::make_shared<MovedWatch>();
        Result<void> result = run_try(ticket, job, share, hint, seams, watch, report);
        const uint64_t bytes = moved_in_try(report, *watch);
        // A stopped worker ends with the try the stop ended, not after a pause.
        engine::RetryRun::Decision decision;
        if (!result && worker_stopped())
            decision = {engine::RetryRun::Decision::Kind::Failed, std::move(result).error()};
        else
            decision = tries.after_try(std::move(result), bytes);
        if (decision.kind == engine::RetryRun::Decision::Kind::Again) continue;

        Outcome o;
        o.ok = decision.kind == engine::RetryRun::Decision::Kind::Done;
        o.verified = verified_of(report.verified);
        // The hash is passed on only when verification found the content equal.
        if (o.verified == true && report.blake3) o.blake3 = report.blake3;
        o.bytes = report.bytes;
        o.resumed_bytes = report.resumed_bytes;
        o.seconds = report.seconds;
        if (decision.error) {
            o.error = decision.error->to_string();
            // Asked before the error is moved into the returned run.
            o.no_answer = tries.no_answer(*decision.error);
        }
        // A stop is no failure to carry on from over HTTPS.
        return {after_stop(std::move(o)), std::move(decision.error)};
    }
}

Outcome run_ticket_wire(const engine::Ticket& ticket, const WorkerJob& job,
                        std::shared_ptr<engine::RouteShare> share,
                        const std::optional<UploadHint>& hint, const WireSeams& seams) {
    return run_wire_tries(ticket, job, std::move(share), hint, seams).outcome;
}

}  // namespace vantoro::desktop
