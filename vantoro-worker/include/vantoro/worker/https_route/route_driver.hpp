#pragma once
// A ticket's transfer over the server's ticket API, and in automatic mode
// the look for a faster route while HTTPS carries it: when to probe, when
// probing is no longer worth it, when to stop HTTPS and switch, what to do
// when the faster route fails, and which result becomes the Outcome. The
// clock, the probe and the routes are handed in, so the switching runs on
// made-up time against scripted routes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/worker/https_route/https_run.hpp"
#include "vantoro/worker/https_route/route_run.hpp"

namespace vantoro::desktop {

enum class HttpsMode { Only, Automatic };

// Below this much left the faster route is not worth a switch.
inline constexpr uint64_t kSwitchFloor = 64ull << 20;
// Nor when the HTTPS run would end within this many seconds.
inline constexpr double kSwitchLastSeconds = 3.0;
inline constexpr receive::Millis kDriverWatch{100};
inline constexpr receive::Millis kProbeEvery{30'000};
// The first probe after a faster route failed once.
inline constexpr receive::Millis kProbeAfterFailure{15'000};
inline constexpr uint32_t kMostFailedSwitches = 3;

struct DriverSeams {
    receive::Pacer pacer;  // the clock and the watcher's sleep
    std::function<Route(const engine::Ticket&)> probe;
    // One HTTPS run over the run's entries; the flag may stop it.
    std::function<Result<HttpsRunEnd>(RouteRun&, const std::atomic<bool>& stop)> https_run;
    // The faster route for the rest of the transfer, leaving its Outcome in
    // the run; the finished upload names are left out of it.
    std::function<Result<void>(RouteRun&, Route, const std::vector<std::string>& finished,
                               std::shared_ptr<engine::RouteShare>)>
        faster;
    // HTTPS lanes beside the faster route on one file, until the flag rises.
    std::function<void(RouteRun&, std::shared_ptr<engine::RouteShare>,
                       const std::atomic<bool>& wire_finished)>
        coordinator;
    // Tells the server the HTTPS transfer pauses; best effort.
    std::function<void(RouteRun&)> stop_paused;
    std::function<void(RouteRun&, RouteNote, Route)> note;
};
DriverSeams real_driver_seams();

// The plans of a prepared run, from its first route to its Outcome; its
// seconds count from `started`.
Outcome drive_route_run(RouteRun& run, HttpsMode mode, receive::Clock::time_point started,
                        const DriverSeams& seams);

// Works out the entries and drives them. Never fails otherwise: every
// failure ends in the Outcome's error.
Outcome run_ticket_https(const receive::HttpsClient& client, const engine::Ticket& ticket,
                         const WorkerJob& job, HttpsMode mode,
                         const std::optional<UploadHint>& hint, uint64_t reused_bytes,
                         const DriverSeams& seams = real_driver_seams());

// HTTPS alone, as the user chose it: only against a server that offers it.
Outcome run_ticket_https_checked(const engine::Ticket& ticket, const WorkerJob& job);

// The faster route for the rest of the transfer: the wire route with the
// route's transport and the finished names skipped; its Outcome stays in
// the run, its failure comes back as the wire route's text.
Result<void> run_multi_route(RouteRun& run, Route route, const std::vector<std::string>& finished,
                             std::shared_ptr<engine::RouteShare> share);

// How many HTTPS lanes work beside the wire route: the run's lanes within 2 to 4.
uint64_t beside_wire_lanes(uint64_t run_lanes);
inline constexpr receive::Millis kCoordinatorPoll{20};
inline constexpr receive::Millis kLaneWindow{5'000};

// HTTPS lanes from the end of a single file while the wire route carries it
// from the start, stopped once a window shows them adding too little; they
// end by themselves when the wire route finishes. Nothing runs for several
// files, an empty file, a server without "multi-route", bytes reused from a
// delta copy, or a speed limit (the wire route already keeps to it). The
// bytes the lanes moved; their failure is only a note.
uint64_t multi_route_coordinator(RouteRun& run, std::shared_ptr<engine::RouteShare> share,
                                 const std::atomic<bool>& wire_finished,
                                 const receive::Pacer& pacer = receive::real_pacer());

}  // namespace vantoro::desktop
