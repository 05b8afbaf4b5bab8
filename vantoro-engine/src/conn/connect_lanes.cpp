#include "vantoro/engine/conn/connect_lanes.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "vantoro/engine/conn/hello.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

Result<std::vector<LaneConn>> connect_lanes(const LaneTarget& target) {
    if (target.ids.empty()) return fail("no lane ids");
    uint64_t count = std::clamp<uint64_t>(target.lanes, 1, kHelloLaneLimit);
    count = std::min<uint64_t>(count, target.ids.size());
    auto socket = VT_TRY(open_lane_socket(SocketAddress::unspecified(target.peer.family())));
    LaneConn lane0 =
        VT_TRY(udp_hello(std::move(socket), target.peer, target.secret, target.lane0_budget_ns,
                         count, target.ids[0], target.ip_packet_size));
    std::vector<LaneConn> lanes;
    lanes.push_back(std::move(lane0));
    uint64_t ip_size = lanes[0].datagram_size + 28;
    std::vector<JoinHandle<Result<LaneConn>>> threads;
    std::optional<Error> first;
    for (uint64_t i = 1; i < count; ++i) {
        uint32_t id = target.ids[i];
        auto t = spawn_named("vantoro-connect",
                             [peer = target.peer, secret = target.secret, id, ip_size] {
                                 return connect_lane(peer, secret, id, ip_size);
                             });
        if (!t) {
            first = std::move(t).error();
            break;
        }
        threads.push_back(std::move(*t));
    }
    for (auto& t : threads) {
        auto lane = t.join("a lane thread failed");
        if (!lane) {
            if (!first) first = std::move(lane).error();
        } else if (!*lane) {
            if (!first) first = std::move(*lane).error();
        } else {
            lanes.push_back(std::move(**lane));
        }
    }
    if (first) return std::unexpected(std::move(*first));
    return lanes;
}

}  // namespace vantoro::engine
