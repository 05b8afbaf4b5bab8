/*
 * Turns a job's transfer settings into the options a session runs with, replacing an unknown
 * transport by "auto" and keeping rates in bytes per second.
 */
#include "vantoro/engine/session/options.hpp"

#include <algorithm>

namespace vantoro::engine {
namespace {

constexpr double kDefaultMaxRate = 3'125'000'000.0;  // 25 Gbit/s
constexpr double kLowestMaxRate = 12'500.0;          // 100 kbit/s
constexpr double kDefaultStartRate = 2'500'000.0;    // 20 Mbit/s
constexpr uint64_t kGsoSegments = 64;

}  // namespace

XferOptions clone_xfer_options(const XferOptions& options) {
    return options;
}

XferOptions xfer_options_for_job(const JobTransferSettings& job) {
    XferOptions o;
    o.transport = (job.transport == "udp" || job.transport == "tcp") ? std::string(job.transport)
                                                                     : std::string("auto");
    o.tcp_cc = "bbr";
    // The job gives bits per second, and zero means no choice: 8,000,000 becomes 1,000,000 bytes
    // per second, while 80,000 would be 10,000 and is raised to 12,500.
    o.max_rate = job.max_rate_bits != 0
                     ? std::max(static_cast<double>(job.max_rate_bits) / 8.0, kLowestMaxRate)
                     : kDefaultMaxRate;
    o.min_rate = 0;
    // The start may not exceed the cap: a max_rate of 1,000,000 also starts at 1,000,000.
    o.start_rate = std::min(o.max_rate, kDefaultStartRate);
    o.gso = kGsoSegments;
    o.lanes = capped_lanes(job.lanes);
    o.streams = streams_for_lanes(job.lanes);
    o.mtu = 0;
    o.receive_limit = job.receive_limit;
    o.verify = true;
    o.fsync = false;
    o.progress = true;
    o.resume = true;
    return o;
}

}  // namespace vantoro::engine
