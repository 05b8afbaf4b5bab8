#pragma once
// One HTTPS run over a route run's entries: the lines that announce it, the
// console status line, every upload entry in turn or all downloads at once,
// and what it moved. A raised stop flag ends it without error and without
// completing, so another route can take the transfer over.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"
#include "vantoro/worker/https_route/route_run.hpp"

namespace vantoro::desktop {

struct HttpsRunEnd {
    std::vector<std::string> finished;  // upload entries this run completed, by remote name
    uint64_t bytes = 0;                 // moved by this run
    bool completed = false;             // everything arrived and the server was told
};

// The three lines that announce a run, each with its line feed: the lanes,
// the route ("https", "+check" after the checking note) and the host.
std::vector<std::string> https_run_lines(const RouteRun& run);

Result<HttpsRunEnd> announce_https_route(RouteRun& run, const std::atomic<bool>& stop);

}  // namespace vantoro::desktop
