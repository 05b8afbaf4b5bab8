/*
 * Holds a run's outcome for another thread to pick up, and turns route values into the words shown
 * to people. The slot has room for one outcome: leaving a second replaces the first, and taking it
 * empties the slot. The connection note takes its text from the route names here, and printing it
 * also updates the run's checking flag.
 */
#include "vantoro/worker/https_route/route_run.hpp"

#include <algorithm>

#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/route/lines.hpp"

namespace vantoro::desktop {

void RouteRun::leave_outcome(Outcome outcome) {
    std::lock_guard lk(mutex_);
    outcome_ = std::move(outcome);
}

// The exchange happens under the lock, so an outcome is handed out once; a take before one was
// left gets nullopt.
std::optional<Outcome> RouteRun::take_outcome() {
    std::lock_guard lk(mutex_);
    return std::exchange(outcome_, std::nullopt);
}

uint64_t https_lane_count(uint64_t job_lanes) {
    return engine::streams_for_lanes(job_lanes);
}

std::string_view route_name(Route route) {
    switch (route) {
        case Route::Https:
            return "HTTPS";
        case Route::Udp:
            return engine::kUdpRouteName;
        case Route::Tcp:
            return engine::kTcpRouteName;
        case Route::None:
            break;
    }
    return "";
}

std::string_view route_transport(Route route) {
    switch (route) {
        case Route::Https:
            return "https";
        case Route::Udp:
            return "udp";
        case Route::Tcp:
            return "tcp";
        case Route::None:
            break;
    }
    return "";
}

std::string route_note_text(RouteNote kind, Route route) {
    switch (kind) {
        case RouteNote::Checking:
            return "Connected over HTTPS. Checking for a faster route";
        case RouteNote::Switched:
            return "Switched to " + std::string(route_name(route));
        case RouteNote::Stopped:
            return std::string(route_name(route)) + " stopped working. Continuing over HTTPS";
    }
    return "";
}

void note_https_connected(RouteRun& run, RouteNote kind, Route route) {
    // Switched and Stopped both clear the flag.
    run.checking = kind == RouteNote::Checking;
    print_line(engine::note_line(route_note_text(kind, route)));
}

}  // namespace vantoro::desktop
