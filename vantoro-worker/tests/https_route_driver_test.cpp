// The HTTPS route driver's plans on a made-up clock: scripted probes, HTTPS
// runs that move at a set pace until they end or are stopped, and faster
// routes that succeed or fail; what happened is one log of events in order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantoro/worker/https_route/route_driver.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using receive::Millis;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1024 * kMiB;
// Larger than any time the made-up clock reaches, so the elapsed-time test in https_run holds
// until the stop flag is raised. The jump to a run's end is skipped for this value too.
constexpr int64_t kNever = INT64_MAX;

// One HTTPS run: its pace, and when (ms after its start) it ends by itself.
struct HttpsScript {
    uint64_t bytes_per_s = 0;
    // With 0 the wait loop is never entered, and the run ends at once without the clock moving.
    int64_t ends_at = 0;      // kNever: only a stop ends it
    // Checked before anything else once the run is over, so a scripted error is returned even if
    // the stop came first.
    std::string error;        // the end is this error when not empty
    bool incomplete = false;  // ends by itself without having completed
};

// One faster route: success, or this error, a far end's report when `peer`.
struct FasterScript {
    std::string error;
    // Chooses between Error::peer and a plain Error with the same text. The cases rely on the
    // difference: "lost the path" falls back to HTTPS, while a far end's "the disk is full" ends
    // the transfer.
    bool peer = false;
};

struct RouteScript {
    uint8_t version = 1;
    bool upload = false;
    // Well above the 64 MiB under which the plans expect no probe, so only the cases about small
    // sizes set it.
    uint64_t total = kGiB;
    std::vector<Route> probes{};  // answers in order; none once used up
    // Taken in order. A run past the last script gets a default HttpsScript, which completes at
    // once.
    std::vector<HttpsScript> runs{};
    // Taken in order like the runs; past the last one, a faster route succeeds.
    std::vector<FasterScript> faster{};
    uint64_t wire_resumed = 0;
    uint64_t already = 0;  // in place before the first HTTPS run
};

// The world the driver runs in. The clock moves only when the watcher sleeps,
// and then the HTTPS run in progress has moved what its pace gives.
class World {
  public:
    // Two threads meet here while HTTPS runs: one waits in https_run for its end, the other sleeps
    // through the pacer and so moves the clock and the run's progress. They share now_ms_ and,
    // under mu_, active_.
    explicit World(RouteScript script) : script_(std::move(script)) {}

    // The returned functions hold a pointer to this World, so it must outlive them and must not be
    // moved.
    DriverSeams seams() {
        DriverSeams s;
        s.pacer.now = [this] { return receive::Clock::time_point(Millis(now_ms_.load())); };
        s.pacer.sleep = [this](Millis d, const std::atomic<bool>* ended) { sleep(d, ended); };
        s.probe = [this](const engine::Ticket&) {
            const Route r = probes_ < script_.probes.size() ? script_.probes[probes_] : Route::None;
            ++probes_;
            // Whole seconds, rounded down: a probe at 15'000 ms is logged as "probe@15".
            log("probe@" + std::to_string(now_ms_ / 1000) + " " +
                std::string(r == Route::None ? "none" : route_transport(r)));
            return r;
        };
        s.https_run = [this](RouteRun& run, const std::atomic<bool>& stop) {
            return https_run(run, stop);
        };
        s.faster = [this](RouteRun& run, Route r, const std::vector<std::string>& finished,
                          std::shared_ptr<engine::RouteShare> share) -> Result<void> {
            // The event carries the share and each finished name, so an expected "faster udp" also
            // asserts that there was no share and that nothing was passed as finished.
            std::string names;
            for (const auto& n : finished) names += " " + n;
            log("faster " + std::string(route_transport(r)) + (share ? " shared" : "") + names);
            const FasterScript f =
                faster_ < script_.faster.size() ? script_.faster[faster_] : FasterScript{};
            ++faster_;
            Outcome o;
            o.ok = f.error.empty();
            if (!o.ok) o.error = f.error;
            o.bytes = run.total;
            o.resumed_bytes = script_.wire_resumed;
            o.verified = true;
            // Left on the run before the result is returned, on failure as well as on success.
            run.leave_outcome(o);
            if (!o.ok) return std::unexpected(f.peer ? Error::peer(f.error) : Error(f.error));
            return {};
        };
        s.coordinator = [this](RouteRun&, std::shared_ptr<engine::RouteShare>,
                               const std::atomic<bool>& wire_finished) {
            // The lanes last as long as the wire route.
            while (!wire_finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Logged only after wire_finished is set, which puts it behind the "faster" event of
            // the same route in the expected lists.
            log("coordinator ended");
        };
        s.stop_paused = [this](RouteRun&) { log("stop paused"); };
        s.note = [this](RouteRun& run, RouteNote kind, Route r) {
            // https_run reads this flag for its "+check" suffix. Only a Checking note sets it and
            // any other note clears it, so a run after a "stopped working" note logs plain
            // "https".
            run.checking = kind == RouteNote::Checking;
            log("note " + route_note_text(kind, r));
        };
        return s;
    }

    std::vector<std::string> events() {
        std::lock_guard lk(mu_);
        return events_;
    }

  private:
    void log(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }

    Result<HttpsRunEnd> https_run(RouteRun& run, const std::atomic<bool>& stop) {
        const HttpsScript h = runs_ < script_.runs.size() ? script_.runs[runs_] : HttpsScript{};
        ++runs_;
        // Progress is counted from here, so bytes already in place or moved by earlier runs are
        // not counted for this one.
        const uint64_t base = run.done.load();
        // Logged before active_ is set. sleep() holds the clock until then, so the start of a run
        // comes ahead of whatever happens at a later clock time.
        log(std::string("https") + (run.checking ? "+check" : ""));
        {
            std::lock_guard lk(mu_);
            active_ = Active{now_ms_.load(), base, h, &run};
        }
        // A run ends when the clock reaches its end or the watcher stops it.
        // Once the watcher has stopped watching, nothing moves the clock: a
        // clock that stood still for a while moves to the run's end.
        int64_t seen = now_ms_.load();
        // Real time, not the made-up clock: it measures how long that clock has stood still.
        auto still_since = std::chrono::steady_clock::now();
        while (!stop.load() && now_ms_.load() - active_start() < h.ends_at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (now_ms_.load() != seen) {
                seen = now_ms_.load();
                still_since = std::chrono::steady_clock::now();
            } else if (h.ends_at != kNever && std::chrono::steady_clock::now() - still_since >
                                                  std::chrono::milliseconds(300)) {
                std::lock_guard lk(mu_);
                // Never moves the clock back. A run begun at 45 s with ends_at 100'000 brings it
                // to 145 s. active_ is read directly because active_start() would lock mu_ a
                // second time.
                now_ms_ = std::max(now_ms_.load(), active_->start_ms + h.ends_at);
            }
        }
        {
            // Cleared before done is used below: sleep() writes done through active_, and could
            // otherwise overwrite the total of a completed run or touch a run that is gone.
            std::lock_guard lk(mu_);
            active_.reset();
        }
        if (!h.error.empty()) {
            log("https failed");
            return fail(h.error);
        }
        HttpsRunEnd end;
        // A stop wins over a completion: a run stopped just as it reaches its end counts as
        // stopped.
        end.completed = !stop.load() && !h.incomplete;
        // Completion delivers the rest whatever the pace was. A script of {0, 0, ""} with 100 MiB
        // of 1 GiB in place reports 924 MiB.
        if (end.completed) run.done = run.total;
        end.bytes = run.done.load() - base;
        if (run.is_upload() && end.completed) end.finished = {"whole"};
        run.https_bytes += end.bytes;
        log(end.completed ? "https completed" : "https stopped");
        return end;
    }

    // Takes mu_ itself, so it must not be called with the lock held.
    int64_t active_start() {
        std::lock_guard lk(mu_);
        return active_ ? active_->start_ms : 0;
    }

    void sleep(Millis d, const std::atomic<bool>* ended) {
        // A run that is already over costs no time on the clock.
        if (ended && ended->load()) return;
        // The run has begun before its watcher sleeps on it.
        while (!(ended && ended->load())) {
            {
                std::lock_guard lk(mu_);
                if (active_) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Reached even if the run came and went before it was seen here; the clock then moves with
        // no progress to update.
        now_ms_ += d.count();
        bool over = false;
        {
            std::lock_guard lk(mu_);
            if (active_) {
                const int64_t ran = now_ms_.load() - active_->start_ms;
                // Worked out from the whole time since the start, not added up per sleep, so
                // rounding does not build up. At 5 MiB/s, 60'000 ms give 300 MiB.
                const uint64_t moved =
                    active_->script.bytes_per_s * static_cast<uint64_t>(ran) / 1000;
                // Capped at the total. At 32 MiB/s from zero, 30 s give 960 MiB of 1 GiB, which
                // leaves the 64 MiB, or 2 s, of the case about the phase's pace.
                active_->run->done = std::min(active_->run->total, active_->base + moved);
                over = ran >= active_->script.ends_at;
            }
        }
        // The run's thread needs real time to notice its end. Waiting for `ended` keeps the
        // watcher from acting on a run that is already past its end on the clock.
        if (over)
            while (!ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The run as sleep() sees it. The script is a copy, but `run` is borrowed and valid only while
    // https_run is in progress.
    struct Active {
        int64_t start_ms;
        uint64_t base;
        HttpsScript script;
        RouteRun* run;
    };

    RouteScript script_;
    // Atomic because https_run polls it without mu_ while sleep() advances it.
    std::atomic<int64_t> now_ms_{0};
    // These count calls, not scripts, so they may pass the end of their vectors, where the
    // defaults take over.
    size_t probes_ = 0, runs_ = 0, faster_ = 0;
    // Guards active_ and events_.
    std::mutex mu_;
    // Set only while an HTTPS run is in progress; sleep() waits for it before moving the clock.
    std::optional<Active> active_;
    std::vector<std::string> events_;
};

struct Ran {
    Outcome outcome;
    std::vector<std::string> events;
};

Ran drive(const RouteScript& script, HttpsMode mode = HttpsMode::Automatic) {
    const auto client = receive::https_client("https://127.0.0.1:9").value();
    engine::Ticket ticket;
    ticket.v = script.version;
    ticket.h = "127.0.0.1";
    ticket.i = {7};
    ticket.d = script.upload ? "upload" : "download";
    const WorkerJob job;
    RouteRun run(client, ticket, job);
    // The World opens no files, so a path to nothing and an empty list are enough.
    if (script.upload)
        run.entries = std::vector<receive::UploadEntry>{{"", "/nowhere"}};
    else
        run.entries = std::vector<receive::DownloadEntry>{};
    run.total = script.total;
    // Becomes the base of the first HTTPS run.
    run.done = script.already;
    World world(script);
    // Declared after `world`, whose address the seams hold.
    const DriverSeams seams = world.seams();
    Ran out;
    // The start time is read from the made-up clock, which still stands at 0, so the outcome's
    // seconds are made-up seconds too.
    out.outcome = drive_route_run(run, mode, seams.pacer.now(), seams);
    out.events = world.events();
    return out;
}

using Events = std::vector<std::string>;
// These texts must match route_note_text word for word, behind the "note " that the World puts in
// front.
const std::string kChecking = "note Connected over HTTPS. Checking for a faster route";
const std::string kSwitchedUdp = "note Switched to Vantoro (UDP)";
const std::string kStoppedUdp = "note Vantoro (UDP) stopped working. Continuing over HTTPS";

}  // namespace

// Each case compares the whole log, so a missing, extra or reordered event fails it. Probe times
// are counted from the start of the transfer: in the case of retryable failures the second HTTPS
// run begins at 15 s, and its probe 30 s later is "probe@45". In the case with 100 MiB, 2 MiB/s
// for 30 s leave 40 MiB, under the 64 MiB a probe needs.
TEST(RouteDriver, PlansOnAMadeUpClock) {
    struct Case {
        const char* name;
        RouteScript script;
        HttpsMode mode = HttpsMode::Automatic;
        Events want;
        std::optional<std::string> error{};  // none: the transfer finished
    } cases[] = {
        {"forced HTTPS neither probes nor notes",
         {.runs = {{0, 0, ""}}},
         HttpsMode::Only,
         {"https", "https completed"}},
        {"the first probe answers: the pair at once, no stop, no note",
         {.probes = {Route::Udp}},
         HttpsMode::Automatic,
         {"probe@0 udp", "faster udp shared", "coordinator ended"}},
        {"an upload's pair shares nothing",
         {.upload = true, .probes = {Route::Udp}},
         HttpsMode::Automatic,
         {"probe@0 udp", "faster udp", "coordinator ended"}},
        {"TCP runs alone",
         {.probes = {Route::Tcp}},
         HttpsMode::Automatic,
         {"probe@0 tcp", "faster tcp"}},
        {"a late answer stops HTTPS, and the stop comes before the wire route",
         {.probes = {Route::None, Route::None, Route::Udp}, .runs = {{5 * kMiB, kNever, ""}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "probe@30 none", "probe@60 udp",
          "https stopped", "stop paused", kSwitchedUdp, "faster udp shared", "coordinator ended"}},
        {"retryable failures: probes 15 s and 30 s into HTTPS, then none",
         {.probes = {Route::Udp, Route::Udp, Route::Udp},
          .runs = {{1 * kMiB, kNever, ""}, {1 * kMiB, kNever, ""}, {1 * kMiB, 100'000, ""}},
          .faster = {{"lost the path"}, {"lost the path"}, {"lost the path"}}},
         HttpsMode::Automatic,
         {"probe@0 udp", "faster udp shared", "coordinator ended", kStoppedUdp,
          "https",       "probe@15 udp",      "https stopped",     "stop paused",
          kSwitchedUdp,  "faster udp shared", "coordinator ended", kStoppedUdp,
          "https",       "probe@45 udp",      "https stopped",     "stop paused",
          kSwitchedUdp,  "faster udp shared", "coordinator ended", kStoppedUdp,
          "https",       "https completed"}},
        {"a far end's refusal ends the transfer",
         {.probes = {Route::Udp}, .faster = {{"receiver: the disk is full", true}}},
         HttpsMode::Automatic,
         {"probe@0 udp", "faster udp shared", "coordinator ended"},
         "receiver: the disk is full"},
        {"under 64 MiB: HTTPS without a probe or a note",
         {.total = 64 * kMiB - 1, .runs = {{0, 0, ""}}},
         HttpsMode::Automatic,
         {"https", "https completed"}},
        {"under 64 MiB left at the probe time: no probe",
         {.total = 100 * kMiB, .runs = {{2 * kMiB, 45'000, ""}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "https completed"}},
        {"at most 3 s left at the phase's pace: no probe",
         // 64 MiB left at 30 s, 2 s at 32 MiB/s.
         {.probes = {Route::None, Route::Udp}, .runs = {{32 * kMiB, 32'000, ""}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "https completed"}},
        {"an HTTPS run that stops by itself without a route fails",
         {.runs = {{kMiB, 0, "", true}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "https stopped"},
         "the HTTPS transfer stopped before it finished"},
        {"a retryable HTTPS failure hands over when a probe answers",
         {.probes = {Route::None, Route::Tcp}, .runs = {{kMiB, 10'000, "connection reset"}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "https failed", "probe@10 tcp", "stop paused",
          "note Switched to Vantoro (TCP)", "faster tcp"}},
        {"a retryable HTTPS failure without an answer ends it",
         {.runs = {{kMiB, 10'000, "connection reset"}}},
         HttpsMode::Automatic,
         {"probe@0 none", kChecking, "https+check", "https failed", "probe@10 none"},
         "connection reset"},
        {"a folder coming down probes once and falls back after any failure",
         {.version = 2, .probes = {Route::Udp}, .runs = {{0, 0, ""}}, .faster = {{"receiver: no"}}},
         HttpsMode::Automatic,
         {kChecking, "probe@0 udp", kSwitchedUdp, "faster udp", kStoppedUdp, "https",
          "https completed"}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure; the checks are EXPECTs, so the remaining cases still run.
        SCOPED_TRACE(c.name);
        const Ran ran = drive(c.script, c.mode);
        EXPECT_EQ(ran.events, c.want);
        EXPECT_EQ(ran.outcome.ok, !c.error);
        if (c.error) {
            EXPECT_EQ(ran.outcome.error, c.error);
        }
    }
}

TEST(RouteDriver, TheWireOutcomeCountsWhatHttpsDeliveredAsNotResumed) {
    RouteScript s;
    s.probes = {Route::None, Route::None, Route::Udp};
    s.runs = {{5 * kMiB, kNever, ""}};  // 300 MiB by the answer at 60 s
    // What the wire route finds in place: the 300 MiB that HTTPS moved in this transfer and 200
    // MiB from before it. Only the latter may count as resumed.
    s.wire_resumed = 500 * kMiB;
    const Ran ran = drive(s);
    EXPECT_TRUE(ran.outcome.ok);
    EXPECT_EQ(ran.outcome.resumed_bytes, 200 * kMiB);
    EXPECT_EQ(ran.outcome.bytes, kGiB);
    EXPECT_EQ(ran.outcome.verified, true);  // as the wire route left it
    // The clock stops at the answer, since a scripted faster route takes no time.
    EXPECT_DOUBLE_EQ(ran.outcome.seconds, 60.0);

    // Ended on HTTPS after 100 MiB were already in place.
    RouteScript h;
    h.runs = {{0, 0, ""}};
    // No wire route runs here, so the resumed bytes must come from what was in place at the start.
    h.already = 100 * kMiB;
    const Ran https = drive(h, HttpsMode::Only);
    EXPECT_TRUE(https.outcome.ok);
    EXPECT_EQ(https.outcome.bytes, kGiB);
    EXPECT_EQ(https.outcome.resumed_bytes, 100 * kMiB);
    EXPECT_FALSE(https.outcome.verified);
}
