/*
 * Runs the wire route and, for a single file, HTTPS lanes beside it. run_multi_route makes the
 * wire tries and leaves their outcome in the run. multi_route_coordinator, meant for a second
 * thread, decides whether lanes may help, starts them and lets watch_lanes poll both routes until
 * the lanes end. A download shares its state with the wire route through the RouteShare and its
 * lock; an upload reads both counts from the lanes' own state. Trouble in the lanes becomes a
 * printed note and does not fail the transfer.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/receive/ticket_https/beside_wire.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/worker/https_route/lane_windows.hpp"
#include "vantoro/worker/https_route/route_driver.hpp"
#include "vantoro/worker/route/lines.hpp"
#include "vantoro/worker/wire/wire_route.hpp"

namespace vantoro::desktop {

namespace {

// The lane threads of one pair; each counts itself out when it ends.
class LaneThreads {
  public:
    // The threads hold `this`, so the object has to stay alive until join. A thread that cannot be
    // spawned is counted as ended at once: with 4 asked for and 1 refused, all_ended waits for the
    // other 3 instead of forever.
    void start(size_t count, const std::function<void()>& body) {
        for (size_t k = 0; k < count; ++k) {
            auto h = spawn_named("vantoro-beside", [this, body] {
                // Counting in a destructor covers a body that leaves by an exception too.
                struct Out {
                    std::atomic<size_t>& n;
                    ~Out() { ++n; }
                } out{ended_};
                body();
            });
            if (h)
                handles_.push_back(std::move(*h));
            else
                ++ended_;
        }
        started_ = count;
    }
    // Also true before start, when both counts are 0, so start has to come first.
    bool all_ended() const { return ended_.load() >= started_; }
    void join() {
        for (auto& h : handles_) (void)h.join("a lane thread failed");
    }

  private:
    std::vector<JoinHandle<void>> handles_;
    std::atomic<size_t> ended_{0};
    size_t started_ = 0;
};

// What watch_lanes needs to know of a pair. The two functions return running counts, not the gain
// of a window. on_https_moved may be left empty for a download, where it is not called; for an
// upload it is called at every poll once bytes have moved, so it has to bear repeats.
struct Watch {
    std::function<uint64_t()> https;
    std::function<uint64_t()> wire;
    std::atomic<bool>& lane_stop;
    bool upload = false;
    std::function<void()> on_https_moved;  // an upload's first accepted chunk
};

// Polls until every lane ended, judging each window's progress.
void watch_lanes(LaneThreads& threads, const Watch& w, const receive::Pacer& pacer) {
    LaneWindows windows;
    bool judged = false;
    auto window_end = pacer.now() + kLaneWindow;
    while (!threads.all_ended()) {
        if (w.upload && w.https() > 0) w.on_https_moved();
        // An upload's first judgement waits until HTTPS has moved something, so the time before
        // the first accepted chunk is not held against the lanes.
        if (pacer.now() >= window_end && !(w.upload && !judged && w.https() == 0)) {
            judged = true;
            // The first call only sets the marks. After that HTTPS must first beat the wire, say
            // 30 against 20; from then on a tenth of the sum is enough: 5 against 45 goes on, 4
            // against 45 stops.
            if (windows.judge(w.https(), w.wire()) == LaneWindows::Verdict::Stop)
                w.lane_stop = true;
            window_end = pacer.now() + kLaneWindow;
        }
        pacer.sleep(kCoordinatorPoll, nullptr);
    }
    threads.join();
}

void print_pair_line(bool& printed, uint64_t lanes) {
    printed = true;
    print_line(engine::beside_route_line(lanes));
}

}  // namespace

Result<void> run_multi_route(RouteRun& run, Route route, const std::vector<std::string>& finished,
                             std::shared_ptr<engine::RouteShare> share) {
    WorkerJob job = run.job;
    job.transport = std::string(route_transport(route));
    // Files that HTTPS has finished are skipped on the wire. This is done on a copy, so run.job
    // keeps its own skip list for a later try.
    job.skip.insert(job.skip.end(), finished.begin(), finished.end());
    WireRun wire = run_wire_tries(run.ticket, job, std::move(share), run.hint, system_wire_seams());
    // Read before the outcome is moved away on the next line.
    const bool ok = wire.outcome.ok;
    run.leave_outcome(std::move(wire.outcome));
    if (ok) return {};
    // The error itself, so that a far end's report is told by its kind.
    return std::unexpected(wire.error.value_or(Error("")));
}

uint64_t beside_wire_lanes(uint64_t run_lanes) {
    // A run with 1 lane gets 2 here, one with 3 keeps 3, and one with 16 gets 4.
    return std::clamp<uint64_t>(run_lanes, 2, 4);
}

uint64_t multi_route_coordinator(RouteRun& run, std::shared_ptr<engine::RouteShare> share,
                                 const std::atomic<bool>& wire_finished,
                                 const receive::Pacer& pacer) {
    // Nothing below passes the rate limit on to the lanes, so a limited run gets none. The id
    // check also guards the front() call that follows.
    if (run.reused_bytes != 0 || run.limit || run.ticket.i.empty()) return 0;
    const uint64_t lanes = beside_wire_lanes(run.lanes);
    const uint32_t lane_id = run.ticket.i.front();
    bool printed = false;
    std::optional<Error> failure;
    uint64_t moved = 0;
    if (const auto* uploads = std::get_if<0>(&run.entries)) {
        if (uploads->size() != 1) return 0;
        const auto& entry = uploads->front();
        struct stat st{};
        // A file that cannot be read is noted here and not returned as an error; the wire route
        // meets its own.
        if (::stat(entry.source.c_str(), &st) != 0) {
            failure = Error::os(errno).context("cannot read " + entry.source.string());
        } else if (st.st_size > 0 &&
                   receive::server_has_capability(run.client, receive::kCapMultiRoute)) {
            const auto size = static_cast<uint64_t>(st.st_size);
            // The lane threads use this state by reference. It has to outlive them, which holds
            // because watch_lanes joins them before it returns.
            receive::RangeLanes state(run.client, wire_finished);
            state.chunks.emplace(size, receive::download_unit(size, lanes));
            state.size = size;
            state.secret = run.ticket.s;
            state.source = entry.source;
            state.lane_id = lane_id;
            LaneThreads threads;
            threads.start(lanes, [&state] { receive::put_range(state); });
            watch_lanes(threads,
                        {[&] { return state.bytes.load(); }, [&] { return state.front.load(); },
                         state.lane_stop, true,
                         [&] {
                             if (!printed) print_pair_line(printed, lanes);
                         }},
                        pacer);
            moved = state.bytes.load();
            // Lanes that moved bytes and ended between two polls were never seen by the watcher,
            // so their line is made up for here.
            if (moved > 0 && !printed) print_pair_line(printed, lanes);
            failure = state.error.take();
        }
    } else {
        const auto& downloads = std::get<1>(run.entries);
        if (downloads.size() != 1 || !share) return 0;
        const auto& entry = downloads.front();
        if (entry.size == 0 || !receive::server_has_capability(run.client, receive::kCapMultiRoute))
            return 0;
        engine::UntilMode mode = engine::UntilMode::NotYetKnown;
        // Waits for the wire route to settle the mode. It is copied under the lock and the lock is
        // let go before the sleep, so the wire route is not held up; a wire route that ends first
        // also ends the wait.
        for (;;) {
            {
                std::lock_guard lk(share->lock);
                mode = share->mode;
            }
            if (mode != engine::UntilMode::NotYetKnown || wire_finished.load()) break;
            pacer.sleep(kCoordinatorPoll, &wire_finished);
        }
        if (mode != engine::UntilMode::On) return 0;
        const auto paths = receive::resume_file_path(entry.target);
        struct stat st{};
        // The lanes start only on a part file that already has its full length: an entry of 1000
        // bytes needs a part of exactly 1000.
        if (!paths || ::stat(paths->part.c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != entry.size)
            return 0;
        print_pair_line(printed, lanes);
        receive::ContentLanes state(run.client, wire_finished);
        state.units.emplace(entry.size, receive::download_unit(entry.size, lanes));
        state.file = entry;
        state.share = share;
        state.secret = run.ticket.s;
        state.part = paths->part;
        state.lane_id = lane_id;
        // Size and time joined by a colon: 1000 bytes with time 5 give "1000:5", and with no time
        // "1000:0".
        state.source = std::to_string(entry.size) + ":" + std::to_string(entry.mtime.value_or(0));
        LaneThreads threads;
        threads.start(lanes, [&state] { receive::fetch_lane_content(state); });
        watch_lanes(threads,
                    {[&] { return state.bytes.load(); },
                     [&] {
                         std::lock_guard lk(share->lock);
                         return share->counter;
                     },
                     state.lane_stop,
                     false,
                     {}},
                    pacer);
        moved = state.bytes.load();
        failure = state.error.take();
    }
    // The pair line changed the route shown, so it is set back, but only if that line was printed.
    if (printed) print_line(engine::route_line("udp"));
    if (failure)
        print_line(engine::note_line("HTTPS stopped beside " + std::string(engine::kUdpRouteName) +
                                     ": " + failure->to_string()));
    return moved;
}

}  // namespace vantoro::desktop
