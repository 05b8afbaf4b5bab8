/*
 * Decides which route moves a transfer and makes one Outcome of it. run_ticket_https fills a
 * RouteRun, and Driver then stays on HTTPS, probes once, or switches back and forth between HTTPS
 * and the faster routes. During a switching phase HTTPS runs on its own thread while the driver's
 * thread probes and may ask it to stop. The routes tried, the files finished and the failed
 * switches are kept between phases, and the byte counts in the run are shared with the threads.
 * Probes, runs and notes go through DriverSeams.
 */
#include "vantoro/worker/https_route/route_driver.hpp"

#include <algorithm>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_retry.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/receive/stop.hpp"
#include "vantoro/receive/ticket_route/route_probe.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/worker/https_route/transfer_entries.hpp"

namespace vantoro::desktop {

namespace {

using receive::Millis;

// The counts are unsigned and may overtake each other, so 3 less 5 gives 0 here instead of
// wrapping round to a huge number.
uint64_t less_floor(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// What one HTTPS phase ended with, and the route a probe chose while it ran.
struct PhaseEnd {
    Result<HttpsRunEnd> result;
    Route chosen = Route::None;
};

class Driver {
  public:
    Driver(RouteRun& run, receive::Clock::time_point started, const DriverSeams& seams)
        : run_(run), started_(started), s_(seams) {}

    // The order of the checks matters: a folder coming down is sent to its single probe before the
    // size is looked at, so even a small one is probed.
    Outcome drive(HttpsMode mode) {
        if (mode == HttpsMode::Only) return after_single(https_once());
        if (run_.ticket.v >= 2 && !run_.is_upload()) return probe_once();
        if (run_.total < kSwitchFloor) return after_single(https_once());
        return switching_loop();
    }

  private:
    Result<HttpsRunEnd> https_once() {
        history_.push_back(Route::Https);
        // Nothing sets this flag, so such a run ends only by finishing or failing.
        const std::atomic<bool> never{false};
        return s_.https_run(run_, never);
    }

    // Plans without switching back and forth: an HTTPS error ends the transfer.
    Outcome after_single(const Result<HttpsRunEnd>& end) {
        if (!end) return failure(end.error());
        return success();
    }

    // A folder coming down: one probe before anything moves, at most one switch.
    Outcome probe_once() {
        s_.note(run_, RouteNote::Checking, Route::None);
        const Route r = s_.probe(run_.ticket);
        if (r == Route::None) return after_single(https_once());
        s_.note(run_, RouteNote::Switched, r);
        history_.push_back(r);
        // Any error of the faster route leads back to HTTPS here, whereas switching_loop gives up
        // on one that is not worth a retry.
        if (s_.faster(run_, r, {}, nullptr)) return success();
        s_.note(run_, RouteNote::Stopped, r);
        return after_single(https_once());
    }

    Outcome switching_loop() {
        Route r = s_.probe(run_.ticket);
        // When the first probe of the next HTTPS phase is due; after the
        // third failed switch none is.
        bool probing = true;
        Millis first_probe = kProbeEvery;
        for (;;) {
            if (r != Route::None) {
                // There is something to pause, and a switch to tell of, only if HTTPS ran last; a
                // wire route chosen by the very first probe follows nothing.
                if (!history_.empty() && history_.back() == Route::Https) {
                    s_.stop_paused(run_);
                    s_.note(run_, RouteNote::Switched, r);
                }
                history_.push_back(r);
                auto ran = run_faster(r);
                if (ran) return success();
                // An error that HTTPS could not get past either ends the transfer; any other
                // counts as a failed switch and HTTPS takes over.
                if (!receive::is_retryable_https_error(ran.error())) return failure(ran.error());
                s_.note(run_, RouteNote::Stopped, r);
                ++failed_;
                if (failed_ == 1)
                    first_probe = kProbeAfterFailure;
                else if (failed_ == 2)
                    first_probe = kProbeEvery;
                else
                    probing = false;
            } else {
                s_.note(run_, RouteNote::Checking, Route::None);
            }
            PhaseEnd phase = https_phase(probing, first_probe);
            history_.push_back(Route::Https);
            if (!phase.result) {
                // A broken HTTPS phase may still be saved by another route, so one more probe is
                // made. If it finds none, the HTTPS error is the one reported. Once the failed
                // switches are used up, no probe is made.
                if (failed_ >= kMostFailedSwitches ||
                    !receive::is_retryable_https_error(phase.result.error()))
                    return failure(phase.result.error());
                r = s_.probe(run_.ticket);
                if (r == Route::None) return failure(phase.result.error());
                continue;
            }
            if (phase.result->completed) return success();
            // Gathered over all phases, so that a later wire run skips every file named by an
            // earlier one.
            for (auto& name : phase.result->finished) finished_.push_back(std::move(name));
            // Nobody asked for this stop, as no route was chosen; going round again could repeat
            // it without end.
            if (phase.chosen == Route::None)
                return failure(Error("the HTTPS transfer stopped before it finished"));
            r = phase.chosen;
        }
    }

    // The wire route, beside HTTPS lanes from the end of a single file.
    Result<void> run_faster(Route r) {
        // Other routes and tickets run without lanes beside them and need neither the share nor a
        // second thread.
        if (r != Route::Udp || run_.ticket.v != 1) return s_.faster(run_, r, finished_, nullptr);
        auto share = std::make_shared<engine::RouteShare>();
        std::atomic<bool> wire_finished{false};
        auto coordinator = spawn_named("vantoro-multi", [this, share, &wire_finished] {
            s_.coordinator(run_, share, wire_finished);
        });
        // A download hands the share to the wire route so that both sides meet in it; an upload's
        // wire route gets none.
        auto ran = s_.faster(run_, r, finished_, run_.is_upload() ? nullptr : share);
        // Set before the join, because the coordinator waits on this flag and the join might
        // otherwise not return. The thread borrows the flag from this frame, so the join cannot be
        // left out either.
        wire_finished = true;
        // The lanes only ever add to what the wire route delivers: their end
        // is not the transfer's.
        if (coordinator) (void)coordinator->join("the multi-route thread failed");
        return ran;
    }

    // Whether a switch is still worth it: enough left, and not so little at
    // the rate this phase measured that HTTPS ends within seconds.
    bool worth_switching(receive::Clock::time_point phase_start, uint64_t base) const {
        // With 900 MB left and 100 MB moved in 10 seconds, the rate is 10 MB a second and 90
        // seconds remain, which are held against kSwitchLastSeconds. While nothing has moved in
        // this phase there is no rate, and only the bytes left decide.
        const uint64_t done = run_.done.load();
        const uint64_t remaining = less_floor(run_.total, done);
        if (remaining < kSwitchFloor) return false;
        const uint64_t moved = less_floor(done, base);
        const double elapsed = std::chrono::duration<double>(s_.pacer.now() - phase_start).count();
        if (moved > 0 && elapsed > 0) {
            const double left =
                static_cast<double>(remaining) / (static_cast<double>(moved) / elapsed);
            if (left <= kSwitchLastSeconds) return false;
        }
        return true;
    }

    // HTTPS on its own thread, watched: a probe when one is due, and a stop
    // when one answers while a switch is still worth it.
    PhaseEnd https_phase(bool probing, Millis first_probe) {
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        const auto phase_start = s_.pacer.now();
        // Read before the thread starts. Bytes of earlier phases are already in the count and must
        // not raise this phase's rate.
        const uint64_t base = run_.done.load();
        auto thread = spawn_named("vantoro-https", [this, &stop, &ended] {
            // Raised however the run ends, even by an exception, so the watching loop below cannot
            // go on for a run that is over.
            struct Ended {
                std::atomic<bool>& flag;
                ~Ended() { flag = true; }
            } mark{ended};
            return s_.https_run(run_, stop);
        });
        if (!thread) return {std::unexpected(std::move(thread).error()), Route::None};
        PhaseEnd end;
        auto next_probe = phase_start + first_probe;
        while (probing && failed_ < kMostFailedSwitches && !ended.load()) {
            if (s_.pacer.now() < next_probe) {
                s_.pacer.sleep(kDriverWatch, &ended);
                continue;
            }
            if (!worth_switching(phase_start, base)) break;
            const Route r = s_.probe(run_.ticket);
            // Asked a second time because HTTPS kept moving during the probe and may be nearly
            // done by now.
            if (r != Route::None && worth_switching(phase_start, base)) {
                stop = true;
                end.chosen = r;
                break;
            }
            // Counted from the end of the probe, so slow probes do not follow one another without
            // a pause.
            next_probe = s_.pacer.now() + kProbeEvery;
        }
        // Every way out of the loop comes through here, as the thread uses the two flags of this
        // frame. A run that completed in spite of the stop is still a success: switching_loop
        // looks at `completed` before the chosen route.
        auto joined = thread->join("the HTTPS transfer stopped unexpectedly");
        if (!joined)
            end.result = std::unexpected(receive::https_transfer_panicked());
        else
            end.result = std::move(*joined);
        return end;
    }

    double seconds() const {
        return std::chrono::duration<double>(s_.pacer.now() - started_).count();
    }

    Outcome failure(const Error& error) const {
        Outcome o = failed_outcome(error);
        o.seconds = seconds();
        return o;
    }

    Outcome success() {
        // Taken in either case, but used only if a wire route came last; what an earlier wire try
        // left does not describe an end over HTTPS.
        auto left = run_.take_outcome();
        const uint64_t https_bytes = run_.https_bytes.load();
        const bool wire_last =
            !history_.empty() && (history_.back() == Route::Udp || history_.back() == Route::Tcp);
        if (wire_last && left) {
            left->seconds = seconds();
            // The wire route finds the bytes HTTPS brought already in place and counts them as
            // resumed. With 700 resumed and 500 of them from HTTPS, 200 are left from before this
            // transfer.
            left->resumed_bytes = less_floor(left->resumed_bytes, https_bytes);
            return *left;
        }
        Outcome o;
        o.ok = true;
        o.bytes = run_.total;
        // What HTTPS did not move counts as resumed: a total of 1000 with 600 over HTTPS gives
        // 400.
        o.resumed_bytes = less_floor(run_.total, https_bytes);
        o.seconds = seconds();
        return o;
    }

    RouteRun& run_;
    const receive::Clock::time_point started_;
    const DriverSeams& s_;
    std::vector<Route> history_;
    std::vector<std::string> finished_;
    // Counts the wire tries that failed in switching_loop; it is never set back, so the limit
    // holds for the whole transfer.
    uint32_t failed_ = 0;
};

}  // namespace

DriverSeams real_driver_seams() {
    DriverSeams s;
    s.pacer = receive::real_pacer();
    s.probe = [](const engine::Ticket& t) { return receive::probe_route(t); };
    s.https_run = announce_https_route;
    s.faster = run_multi_route;
    s.coordinator = [](RouteRun& run, std::shared_ptr<engine::RouteShare> share,
                       const std::atomic<bool>& wire_finished) {
        (void)multi_route_coordinator(run, std::move(share), wire_finished);
    };
    s.stop_paused = [](RouteRun& run) {
        (void)receive::stop_ticket(run.client, run.ticket, receive::StopReason::Paused);
    };
    s.note = note_https_connected;
    return s;
}

Outcome drive_route_run(RouteRun& run, HttpsMode mode, receive::Clock::time_point started,
                        const DriverSeams& seams) {
    return Driver(run, started, seams).drive(mode);
}

Outcome run_ticket_https(const receive::HttpsClient& client, const engine::Ticket& ticket,
                         const WorkerJob& job, HttpsMode mode,
                         const std::optional<UploadHint>& hint, uint64_t reused_bytes,
                         const DriverSeams& seams) {
    // Taken before the entries are prepared, so the reported seconds include that work, also when
    // it fails.
    const auto started = seams.pacer.now();
    auto prepared = prepare_transfer_entries(client, ticket, job);
    if (!prepared) {
        Outcome o = failed_outcome(prepared.error());
        o.seconds = std::chrono::duration<double>(seams.pacer.now() - started).count();
        return o;
    }
    // The total, the lanes and the limit have to be set before the drive: the total alone decides
    // whether switching is considered, and the coordinator stays out if a limit or reused bytes
    // are set.
    RouteRun run(client, ticket, job);
    run.entries = std::move(prepared->entries);
    run.name = std::move(prepared->display_name);
    run.total = prepared->total;
    run.lanes = https_lane_count(job.lanes);
    run.hint = hint;
    run.reused_bytes = reused_bytes;
    run.limit = receive::rate_limit_for(job.max_rate_bps);
    return drive_route_run(run, mode, started, seams);
}

Outcome run_ticket_https_checked(const engine::Ticket& ticket, const WorkerJob& job) {
    auto client = receive::ticket_client(ticket);
    if (!client) return failed_outcome(client.error());
    // Asked first, so that a server without HTTPS transfers gives a message the user can act on
    // instead of an error from the middle of a run.
    const auto words = receive::fetch_server_capabilities(*client);
    if (!words) return failed_outcome(words.error());
    if (std::find(words->begin(), words->end(), receive::kCapTicketHttps) == words->end())
        return failed_outcome(Error(engine::split_host_port(ticket.h, 0).host +
                                    " does not offer transfers over HTTPS. Choose Automatic "
                                    "under Protocol in Settings."));
    return run_ticket_https(*client, ticket, job, HttpsMode::Only, std::nullopt, 0);
}

}  // namespace vantoro::desktop
