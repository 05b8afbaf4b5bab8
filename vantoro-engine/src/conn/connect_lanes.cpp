/*
 * Connects the lanes of one session to a peer over UDP. Lane 0 goes first and alone, because its
 * hello carries the lane count and the others take their packet size from its result. The rest
 * then connect in parallel, one thread each, and the lanes come back in the order of their ids.
 * One failed lane fails the whole call.
 */
#include "vantoro/engine/conn/connect_lanes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "conn/hello.hpp"
#include "debug.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

// A request of 0 still gives one lane, but an empty id list gives 0, which is why connect_lanes
// rejects that case first.
uint64_t lanes_to_open(uint64_t requested, size_t id_count) {
    const uint64_t n = std::clamp<uint64_t>(requested, 1, kMostLanes);
    return std::min<uint64_t>(n, id_count);
}

Result<std::vector<LaneConn>> connect_lanes(const LaneTarget& target) {
    if (target.ids.empty()) return fail("no lane ids");
    const uint64_t count = lanes_to_open(target.lanes, target.ids.size());
    auto socket = VT_TRY(open_lane_socket(SocketAddress::unspecified(target.peer.family()),
                                          *target.sys, *target.clock));
    LaneConn lane0 =
        VT_TRY(udp_hello(std::move(socket), target.peer, target.secret, target.lane0_budget_ns,
                         count, target.ids[0], target.ip_packet_size));
    debug_line("lane 0 connected (" + std::to_string(count) + " lanes, one port)");
    return run_lane_threads(std::move(lane0), target.peer, target.secret,
                            std::span<const uint32_t>(target.ids).first(count), *target.sys,
                            *target.clock);
}

// Takes over lane0; ids[0] is its id, so the threads start from ids[1].
Result<std::vector<LaneConn>> run_lane_threads(LaneConn lane0, const SocketAddress& peer,
                                               const proto::Secret& secret,
                                               std::span<const uint32_t> ids, UdpSys& sys,
                                               Clock& clock) {
    std::vector<LaneConn> lanes;
    lanes.push_back(std::move(lane0));
    const uint64_t ip_size = lanes[0].datagram_size + 28;
    // Every further lane starts before any is waited for, so the session
    // connects in the time of its slowest lane.
    std::vector<JoinHandle<Result<LaneConn>>> threads;
    for (size_t k = 1; k < ids.size(); ++k) {
        // Peer, secret and id are copied, but sys and clock are references and must outlive the
        // threads, even those still running after an early return.
        auto t = spawn_named("vantoro-connect", [peer, secret, id = ids[k], ip_size, &sys, &clock] {
            return connect_lane(peer, secret, id, ip_size, sys, clock);
        });
        if (!t) return std::unexpected(std::move(t).error());
        threads.push_back(std::move(*t));
    }
    // Joining in start order keeps lanes[k] matched to ids[k], whichever thread finishes first.
    for (size_t i = 0; i < threads.size(); ++i) {
        const size_t k = i + 1;
        auto joined = threads[i].join("a lane thread failed");
        // Two results are nested here: the outer one tells whether the thread itself ran, the
        // inner one whether its lane connected.
        if (!joined) return std::unexpected(std::move(joined).error());
        if (!*joined) {
            // Handles dropped on the way out let the later threads run on;
            // each closes what it connected when it ends.
            return std::unexpected(std::move(*joined).error().context(
                "lane " + std::to_string(k) + " did not connect on UDP port " +
                std::to_string(peer.port()) + "; use --lanes 1"));
        }
        lanes.push_back(std::move(**joined));
    }
    return lanes;
}

}  // namespace vantoro::engine
